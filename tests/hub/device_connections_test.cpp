#include "hub/device_connections.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "async/runtime.hpp"
#include "hub/connection_guard.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

ServerState state_with_device(const std::string& token) {
  ServerState state;
  state.paired_devices[token] = security::Device{"id", "Phone", "ios", "p", "2000-01-01T00:00:00.000Z", false, {}};
  refresh_snapshot_devices(state);
  return state;
}

TEST(DeviceConnectionsTest, ConnectionTypeFollowsTheCounters) {
  struct Step {
    std::uint64_t network, cable;
    bool connected;
    std::optional<std::string> type;
    bool reported;
  };
  const Step steps[] = {
      {1, 0, true, "network", true},      {2, 0, true, "network", false}, {2, 1, true, "both", true},
      {1, 1, true, "both", false},        {1, 0, true, "network", true},  {0, 0, false, std::nullopt, true},
      {0, 0, false, std::nullopt, false}, {0, 3, true, "cable", true},
  };
  ServerState state = state_with_device("t");
  for (const auto& s : steps) {
    state.connection_counts["t"] = {s.network, s.cable};
    EXPECT_EQ(update_device_connection(state, "t"), s.reported) << s.network << "/" << s.cable;
    const auto& d = state.paired_devices.at("t");
    EXPECT_EQ(d.is_connected, s.connected);
    EXPECT_EQ(d.connection_type, s.type);
    // A reported change is in the snapshot list at once.
    if (s.reported) {
      EXPECT_EQ(state.snapshot.devices.at(0).connection_type, s.type);
    }
  }
}

TEST(DeviceConnectionsTest, ASecondConnectionUpdatesOnlyLastSeen) {
  ServerState state = state_with_device("t");
  state.connection_counts["t"] = {1, 0};
  ASSERT_TRUE(update_device_connection(state, "t"));
  state.paired_devices.at("t").last_seen_at = "2000-01-01T00:00:00.000Z";
  state.snapshot.devices.at(0).last_seen_at = "2000-01-01T00:00:00.000Z";
  state.connection_counts["t"] = {2, 0};
  EXPECT_FALSE(update_device_connection(state, "t"));
  EXPECT_NE(state.paired_devices.at("t").last_seen_at, "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(state.snapshot.devices.at(0).last_seen_at, "2000-01-01T00:00:00.000Z");  // not rebuilt
}

TEST(DeviceConnectionsTest, UnknownTokensChangeNothing) {
  ServerState state = state_with_device("t");
  state.connection_counts["gone"] = {1, 0};
  EXPECT_FALSE(update_device_connection(state, "gone"));
  EXPECT_FALSE(touch_device_last_seen(state, "gone"));
  EXPECT_EQ(state.paired_devices.size(), 1u);
  EXPECT_TRUE(touch_device_last_seen(state, "t"));
  EXPECT_NE(state.paired_devices.at("t").last_seen_at, "2000-01-01T00:00:00.000Z");
}

TEST(DeviceConnectionsTest, DevicesPatchCarriesTheMessageForm) {
  const security::Device d{"id", "Phone", "ios", "p", std::nullopt, false, std::nullopt};
  EXPECT_EQ(devices_patch_message({d}).dump(),
            R"({"state":{"devices":[{"id":"id","isConnected":false,"name":"Phone","pairedAt":"p","platform":"ios"}]},)"
            R"("type":"state.patch"})");
  EXPECT_EQ(devices_patch_message({}).dump(), R"({"state":{"devices":[]},"type":"state.patch"})");
}

TEST(DeviceConnectionsTest, EmptySnapshotKeepsTheHubsSixKeys) {
  const auto value = serialize_state_snapshot(StateSnapshot{});
  EXPECT_EQ(value.size(), 6u);
  EXPECT_EQ(value.at("devices"), nlohmann::json::array());
}

using testing::ServerFixture;
using DevicesPatchTest = ServerFixture;

// The connected phones of a devices patch (the desktop UI's own entry left out).
std::size_t connected_in(const nlohmann::json& patch) {
  std::size_t n = 0;
  for (const auto& d : patch.at("state").at("devices")) {
    n += d.value("platform", "") != "desktop" && d.value("isConnected", false);
  }
  return n;
}

// A burst of connections while a patch is due sends one devices patch, not one per connection.
TEST_F(DevicesPatchTest, ABurstOfConnectionsSendsOneListPerInterval) {
  constexpr int kDevices = 40;
  {
    auto guard = app.state->lock_or_fatal();
    for (int i = 0; i < kDevices; ++i) {
      guard->paired_devices["token-" + std::to_string(i)] =
          security::Device{"id-" + std::to_string(i), "Phone", "ios", "p", {}, {}, {}};
    }
    refresh_snapshot_devices(*guard);
  }
  Runtime runtime;
  // An interval no test outlasts: the patch the burst made due stays due.
  app.devices_patch_gate = std::make_shared<PatchGate>(std::chrono::hours(1));
  auto observer = app.device_broadcast.subscribe();
  std::vector<DeviceConnectionGuard> guards;
  for (int i = 0; i < kDevices; ++i) {
    guards.push_back(broadcast_devices_patch(app, "token-" + std::to_string(i), ConnectionKind::network));
  }
  const auto sent = drain(observer);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(connected_in(sent[0]), 1u);
}

// However requests fall against the interval, the newest state always goes out after the last one.
TEST(PatchGateTest, TheNewestStateGoesOutAfterTheLastRequest) {
  PatchGate gate(std::chrono::milliseconds(5));  // outlives the runtime's timers
  Runtime runtime;
  std::mutex mutex;
  std::condition_variable changed;
  int state = 0;
  int last_sent = -1;
  int sends = 0;
  constexpr int kChanges = 200;
  for (int i = 1; i <= kChanges; ++i) {
    {
      std::lock_guard lock(mutex);
      state = i;
    }
    gate.request([&] {
      std::lock_guard lock(mutex);
      last_sent = state;
      ++sends;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return last_sent == kChanges; }));
  EXPECT_LE(sends, kChanges);
}

TEST(PatchGateTest, WithoutARuntimeEveryRequestIsSentAtOnce) {
  ASSERT_EQ(Runtime::current_or_null(), nullptr);
  PatchGate gate(std::chrono::hours(1));
  int sends = 0;
  for (int i = 0; i < 3; ++i) gate.request([&] { ++sends; });
  EXPECT_EQ(sends, 3);
}

}  // namespace
}  // namespace korvanet::server
