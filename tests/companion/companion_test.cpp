// The composition root put into a state: the snapshot's starting parts and the device observers'
// releases.
#include "companion/companion.hpp"

#include <gtest/gtest.h>

#include "clipboard/clipboard_bridge.hpp"
#include "hub/connection_guard.hpp"
#include "hub/delivery.hpp"
#include "hub/paired_device_registry.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::companion {

using namespace server;
namespace {

using nlohmann::json;

class CompanionTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    ASSERT_TRUE(install_companion(app));
  }

  bool is_trackpad_client(const std::string& token) {
    return *app.trackpad_clients->with([&](std::set<std::string>& c) { return c.contains(token); });
  }
};

// A phone that reads strictly needs every part of the snapshot in its full form.
TEST_F(CompanionTest, TheSnapshotCarriesTheStartingValueOfEveryPart) {
  const auto message = json::parse(state_snapshot_message(app).value());
  ASSERT_EQ(message.at("type"), "state.snapshot");
  const auto& state = message.at("state");
  const std::pair<const char*, json> parts[] = {
      {"music", {{"isAvailable", false}, {"isPlaying", false}, {"source", "os media"}}},
      {"lyrics", {{"isAvailable", false}, {"status", "not_found"}, {"lines", json::array()}}},
      {"obs", {{"isConfigured", false}, {"isConnected", false}, {"isRecording", false}, {"isStreaming", false}}},
  };
  for (const auto& [key, value] : parts) EXPECT_EQ(state.at(key), value) << key;
  // All eight keys, the deck's with the default deck.
  EXPECT_EQ(state.size(), 8u);
  EXPECT_EQ(state.at("activeProfileId"), "default");
  EXPECT_FALSE(state.at("profiles").empty());

  const auto& system = state.at("system");
  for (const char* key : {"cpuPercent", "memoryUsedBytes", "memoryTotalBytes", "memoryPercent", "networkRxBytesPerSec",
                          "networkTxBytesPerSec"}) {
    EXPECT_EQ(system.at(key), 0) << key;
  }
  EXPECT_TRUE(system.at("cpuPercent").is_number_float());
  EXPECT_TRUE(system.at("memoryUsedBytes").is_number_unsigned());
  const auto updated = system.at("updatedAt").get<std::string>();
  EXPECT_EQ(updated.size(), 24u) << updated;  // 2026-01-02T03:04:05.678Z
  EXPECT_EQ(updated.back(), 'Z');
  EXPECT_EQ(system.size(), 7u);
}

TEST_F(CompanionTest, TheClipboardBridgeRunsWithTheStoredChoice) {
  auto bridge = app.subsystems->find<clipboard::ClipboardBridge>();
  ASSERT_TRUE(bridge);
  EXPECT_FALSE(clipboard::clipboard_consent_enabled(*bridge).value());  // no "privacy.json"
  EXPECT_EQ(clipboard::apply_remote_clipboard_update(*bridge, "abcdefgh", "t", "ios").value(),
            "clipboard_sharing_disabled");
  EXPECT_FALSE(should_deliver_to_device(app, "phone", R"({"type":"clipboard.update"})").value());
}

TEST_F(CompanionTest, TheObserversReleaseWhatADeviceHoldsAtEachMoment) {
  struct Case {
    const char* moment;
    void (*act)(const AppState& app);
  };
  const Case cases[] = {
      {"last cable", [](const AppState& a) { release_device_session(a, "phone"); }},
      {"last connection", [](const AppState& a) { broadcast_devices_patch(a, "phone", ConnectionKind::cable).drop(); }},
      {"revocation", [](const AppState& a) { ASSERT_EQ(revoke_paired_device(a, "p").value(), true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    ASSERT_TRUE(app.trackpad_clients->with([](std::set<std::string>& s) { s.insert("phone"); }));
    c.act(app);
    EXPECT_FALSE(is_trackpad_client("phone"));
  }
}

}  // namespace
}  // namespace korvanet::companion
