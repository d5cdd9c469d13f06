#include "hub/device_connections.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvanet::server
