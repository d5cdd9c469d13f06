#include "hub/device_connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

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
      return std::uint64_t{0};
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
  for (int i = 0; i < 3; ++i)
    gate.request([&] {
      ++sends;
      return std::uint64_t{0};
    });
  EXPECT_EQ(sends, 3);
}

// A clock moved by hand and timers run when it passes their time.
struct ManualTiming {
  using Clock = PatchGate::Clock;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::multimap<Clock::time_point, std::function<void()>> due;

  PatchGate::Timing timing() {
    return {[this] { return now; },
            [this](Clock::time_point when, std::function<void()> run) {
              due.emplace(when, std::move(run));
              return true;
            }};
  }
  void advance_to(Clock::time_point t) {
    while (!due.empty() && due.begin()->first <= t) {
      auto next = due.begin();
      now = std::max(now, next->first);
      auto run = std::move(next->second);
      due.erase(next);
      run();
    }
    now = std::max(now, t);
  }
};

PatchGate devices_gate(ManualTiming& clock) {
  return PatchGate(kDevicesPatchInterval, kDeviceListBytesPerSecond, clock.timing());
}

// After a list reaches every session, the next waits as long as those copies take at the budget.
TEST(DevicesPatchGateTest, TheQuietTimeGrowsWithSessionsTimesListSize) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint64_t sessions, list_bytes;
    milliseconds quiet;
  };
  const Case cases[] = {
      {1, 300, milliseconds(100)},           {10, 20'000, milliseconds(100)},   {20, 20'000, milliseconds(100)},
      {100, 20'000, milliseconds(500)},      {400, 60'000, milliseconds(6000)}, {1000, 146'000, milliseconds(36'500)},
      {1000, 190'000, milliseconds(47'500)},
  };
  for (const auto& c : cases) {
    ManualTiming clock;
    auto gate = devices_gate(clock);
    int sends = 0;
    auto send = [&] {
      ++sends;
      return c.sessions * c.list_bytes;
    };
    const auto start = clock.now;
    gate.request(send);
    EXPECT_EQ(sends, 1) << "a first change goes out at once";
    clock.advance_to(start + milliseconds(1));
    gate.request(send);
    gate.request(send);
    clock.advance_to(start + c.quiet - milliseconds(1));
    EXPECT_EQ(sends, 1) << c.sessions << " sessions, " << c.list_bytes << " bytes";
    clock.advance_to(start + c.quiet);
    EXPECT_EQ(sends, 2) << c.sessions << " sessions, " << c.list_bytes << " bytes";
  }
}

// 1,000 phones connect over a minute, the list growing with each: every send follows the last by
// at least its own bytes at the budget, and the list sent last holds the last connection.
TEST(DevicesPatchGateTest, ABurstStaysWithinTheBudgetAndEndsWithTheNewestList) {
  constexpr int kPhones = 1000;
  constexpr std::uint64_t kListBytes = 146'000;
  ManualTiming clock;
  auto gate = devices_gate(clock);
  int connected = 0;
  struct Sent {
    ManualTiming::Clock::time_point at;
    int connected;
    std::uint64_t bytes;
  };
  std::vector<Sent> sent;
  auto send = [&] {
    // Every connected phone's session gets the list.
    const std::uint64_t bytes = static_cast<std::uint64_t>(connected) * kListBytes;
    sent.push_back({clock.now, connected, bytes});
    return bytes;
  };
  const auto start = clock.now;
  for (int i = 1; i <= kPhones; ++i) {
    clock.advance_to(start + std::chrono::milliseconds(60) * i);
    connected = i;
    gate.request(send);
  }
  const auto last_connect = clock.now;
  clock.advance_to(last_connect + std::chrono::hours(1));
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(clock.due.empty());
  EXPECT_EQ(sent.back().connected, kPhones);
  EXPECT_LE(sent.back().at - last_connect, gate.quiet_after(sent[sent.size() - 2].bytes));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_GE(sent[i + 1].at - sent[i].at, gate.quiet_after(sent[i].bytes)) << "send " << i;
    total += sent[i].bytes;
  }
  const double seconds = std::chrono::duration<double>(sent.back().at - sent.front().at).count();
  EXPECT_LE(static_cast<double>(total), seconds * static_cast<double>(kDeviceListBytesPerSecond));
  EXPECT_LT(sent.size(), 30u);
}

// One phone among few: its change reaches the others at once, and one right after it within the
// interval.
TEST(DevicesPatchGateTest, ASingleSessionGetsItsUpdateQuickly) {
  ManualTiming clock;
  auto gate = devices_gate(clock);
  int state = 0;
  std::vector<int> sent;
  auto send = [&] {
    sent.push_back(state);
    return std::uint64_t{1500};
  };
  const auto start = clock.now;
  state = 1;
  gate.request(send);
  EXPECT_EQ(sent, std::vector<int>{1});
  clock.advance_to(start + std::chrono::milliseconds(10));
  state = 2;
  gate.request(send);
  clock.advance_to(start + kDevicesPatchInterval);
  EXPECT_EQ(sent, (std::vector<int>{1, 2}));
  clock.advance_to(start + std::chrono::seconds(5));
  state = 3;
  gate.request(send);
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
}

// A change made while a send runs (it may have read the state before) is sent after it.
TEST(DevicesPatchGateTest, AChangeDuringASendIsSentAfterIt) {
  ManualTiming clock;
  auto gate = devices_gate(clock);
  int state = 1;
  std::vector<int> sent;
  std::function<std::uint64_t()> send = [&] {
    sent.push_back(state);
    if (state == 1) {
      state = 2;
      gate.request(send);
    }
    return std::uint64_t{100};
  };
  gate.request(send);
  EXPECT_EQ(sent, std::vector<int>{1});
  clock.advance_to(clock.now + kDevicesPatchInterval);
  EXPECT_EQ(sent, (std::vector<int>{1, 2}));
}

// The devices gate is charged with the list's size times every session that got it.
TEST_F(DevicesPatchTest, TheDevicesGateCountsEverySessionsCopy) {
  {
    auto guard = app.state->lock_or_fatal();
    for (const char* token : {"t1", "t2"}) {
      guard->paired_devices[token] = security::Device{token, "Phone", "ios", "p", {}, {}, {}};
    }
    refresh_snapshot_devices(*guard);
  }
  const auto list_bytes = devices_patch_message(app.state->lock_or_fatal()->snapshot.devices).dump().size();
  ManualTiming clock;
  // A budget of one list a second: two sessions make the quiet time two seconds.
  app.devices_patch_gate = std::make_shared<PatchGate>(std::chrono::milliseconds(1), list_bytes, clock.timing());
  auto first = app.device_broadcast.subscribe_device("t1");
  auto second = app.device_broadcast.subscribe_device("t2");
  const auto start = clock.now;
  broadcast_snapshot_devices(app);
  broadcast_snapshot_devices(app);
  ASSERT_EQ(clock.due.size(), 1u);
  EXPECT_EQ(clock.due.begin()->first, start + std::chrono::seconds(2));
  for (auto* receiver : {&first, &second}) {
    auto got = receiver->try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got.value->text, devices_patch_message(app.state->lock_or_fatal()->snapshot.devices).dump());
  }
}

}  // namespace
}  // namespace korvanet::server
