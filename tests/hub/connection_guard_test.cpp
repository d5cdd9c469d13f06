#include "hub/connection_guard.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "hub/device_connections.hpp"
#include "hub/extensions.hpp"
#include "input/device_release.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

using testing::ServerFixture;

class ConnectionGuardTest : public ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    auto extensions = std::make_shared<HubExtensions>();
    extensions->add(input::trackpad_mode_release()).add(second_screen_session_release());
    second_screen = &extensions->second_screen;
    app.extensions = extensions;
  }

  void set_counts(std::uint64_t network, std::uint64_t cable) {
    auto& s = locked();
    s.connection_counts["phone"] = {network, cable};
    update_device_connection(s, "phone");
  }
  bool is_trackpad_client() {
    return *app.trackpad_clients->with([](std::set<std::string>& c) { return c.contains("phone"); });
  }

  SecondScreenSessionServices* second_screen = nullptr;  // the services of app.extensions
};

TEST_F(ConnectionGuardTest, DroppingAConnectionOfEachKind) {
  struct Case {
    const char* what;
    std::uint64_t network, cable;
    ConnectionKind dropped;
    bool entry_left;
    std::optional<std::string> type_after;
    bool released;
    bool patch;
  };
  const Case cases[] = {
      {"cable of network+cable", 1, 1, ConnectionKind::cable, true, "network", true, true},
      {"last network", 1, 0, ConnectionKind::network, false, std::nullopt, false, true},
      {"one of two cables", 0, 2, ConnectionKind::cable, true, "cable", false, false},
      {"last cable", 0, 1, ConnectionKind::cable, false, std::nullopt, true, true},
      {"one of two networks", 2, 0, ConnectionKind::network, true, "network", false, false},
      {"network of network+cable", 1, 1, ConnectionKind::network, true, "cable", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_counts(c.network, c.cable);
    ASSERT_TRUE(app.trackpad_clients->with([](std::set<std::string>& s) { s.insert("phone"); }));
    auto route = subscribe_binary_route(app, "phone").value();
    auto rx = app.device_broadcast.subscribe();

    DeviceConnectionGuard(clone_app_state(app), "phone", c.dropped).drop();

    auto& s = locked();
    EXPECT_EQ(s.connection_counts.contains("phone"), c.entry_left);
    EXPECT_EQ(s.paired_devices.at("phone").connection_type, c.type_after);
    EXPECT_EQ(!is_trackpad_client(), c.released);
    EXPECT_EQ(route.try_recv().kind == Received<SharedBytes>::Kind::closed, c.released);
    auto sent = drain(rx);
    // A released trackpad client is sent a fresh snapshot of its own when it leaves trackpad mode.
    const auto snapshot =
        std::find_if(sent.begin(), sent.end(), [](const auto& m) { return m.at("type") == "state.snapshot"; });
    EXPECT_EQ(snapshot != sent.end(), c.released);
    if (snapshot != sent.end()) sent.erase(snapshot);
    ASSERT_EQ(sent.size(), c.patch ? 1u : 0u);
    if (c.patch) {
      EXPECT_EQ(sent[0].at("type"), "state.patch");
      const auto& device = sent[0].at("state").at("devices").at(0);
      EXPECT_EQ(device.contains("connectionType"), c.type_after.has_value());
      if (c.type_after) {
        EXPECT_EQ(device.at("connectionType"), *c.type_after);
      }
    }
    locked().connection_counts.clear();
  }
}

TEST_F(ConnectionGuardTest, NothingHappensWithoutTheTokensEntry) {
  // Another device keeps the table non-empty; this token's entry is gone (revoked meanwhile).
  locked().connection_counts["other"] = {1, 0};
  for (bool table_empty : {false, true}) {
    if (table_empty) locked().connection_counts.clear();
    ASSERT_TRUE(app.trackpad_clients->with([](std::set<std::string>& s) { s.insert("phone"); }));
    auto rx = app.device_broadcast.subscribe();
    DeviceConnectionGuard(clone_app_state(app), "phone", ConnectionKind::cable).drop();
    EXPECT_TRUE(is_trackpad_client()) << table_empty;
    EXPECT_TRUE(drain(rx).empty()) << table_empty;
  }
}

TEST_F(ConnectionGuardTest, CountingInBroadcastsOnlyChanges) {
  auto rx = app.device_broadcast.subscribe();
  {
    auto first = broadcast_devices_patch(app, "phone", ConnectionKind::network);
    auto second = broadcast_devices_patch(app, "phone", ConnectionKind::network);
    EXPECT_EQ(drain(rx).size(), 1u);  // the second network connection changes nothing
    {
      auto cable = broadcast_devices_patch(app, "phone", ConnectionKind::cable);
      const auto sent = drain(rx);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].at("state").at("devices").at(0).at("connectionType"), "both");
    }
    EXPECT_EQ(drain(rx).size(), 1u);  // back to "network"
    EXPECT_EQ(locked().connection_counts.at("phone").network, 2u);
  }
  EXPECT_FALSE(locked().connection_counts.contains("phone"));
  EXPECT_EQ(locked().paired_devices.at("phone").is_connected, false);
}

TEST_F(ConnectionGuardTest, AnotherConnectionOfAConnectedDeviceRefreshesTheSnapshotOnlyForTheNetwork) {
  constexpr const char* kEarlier = "2000-01-01T00:00:00.000Z";
  const std::pair<ConnectionKind, bool> cases[] = {{ConnectionKind::network, true}, {ConnectionKind::cable, false}};
  for (const auto& [kind, rebuilt] : cases) {
    SCOPED_TRACE(kind == ConnectionKind::network ? "network" : "cable");
    auto first = broadcast_devices_patch(app, "phone", kind);
    for (auto& d : locked().snapshot.devices) d.last_seen_at = kEarlier;
    auto rx = app.device_broadcast.subscribe();

    auto second = broadcast_devices_patch(app, "phone", kind);

    EXPECT_TRUE(drain(rx).empty());  // neither the flag nor the type changed
    auto& s = locked();
    const auto listed = std::find_if(s.snapshot.devices.begin(), s.snapshot.devices.end(),
                                     [](const security::Device& d) { return d.id == "p"; });
    ASSERT_NE(listed, s.snapshot.devices.end());
    const auto& registered = s.paired_devices.at("phone").last_seen_at;
    ASSERT_TRUE(registered);
    EXPECT_NE(*registered, kEarlier);
    EXPECT_EQ(listed->last_seen_at, rebuilt ? registered : std::optional<std::string>(kEarlier));
  }
}

TEST_F(ConnectionGuardTest, SecondScreenStopIsReportedTargetedThenGenerally) {
  std::vector<std::string> stopped;
  *second_screen = {[&](const std::string& token) {
                      stopped.push_back(token);
                      return token == "phone";
                    },
                    [](const AppState& state) {
                      broadcast_message(state, {{"type", "display.status"}, {"general", true}});
                    },
                    {}};
  auto rx = app.device_broadcast.subscribe();
  release_device_session(app, "tablet");
  EXPECT_TRUE(drain(rx).empty());
  release_device_session(app, "phone");
  const auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0],
      (nlohmann::json{
          {"type", "display.status"}, {"targetToken", "phone"}, {"active", false}, {"reason", "usb_disconnected"}}));
  EXPECT_EQ(sent[1].at("general"), true);
  EXPECT_EQ(stopped, (std::vector<std::string>{"tablet", "phone"}));
}

TEST_F(ConnectionGuardTest, StoredAssetsByExactId) {
  locked().assets["app-icon-a.png"] = StoredAsset{"image/png", std::make_shared<const std::vector<std::uint8_t>>(3, 7)};
  const auto hit = stored_asset_for_id(app, "app-icon-a.png");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->content_type, "image/png");
  EXPECT_EQ(hit->bytes, std::vector<std::uint8_t>(3, 7));
  EXPECT_FALSE(stored_asset_for_id(app, "APP-ICON-A.PNG"));
  EXPECT_FALSE(stored_asset_for_id(app, ""));
}

}  // namespace
}  // namespace korvanet::server
