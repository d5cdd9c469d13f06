#include "hub/paired_device_registry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "security/paired_devices.hpp"
#include "support/server_fixture.hpp"
#include "support/write_gate.hpp"

namespace korvanet::server {
namespace {

class PairedDeviceRegistryTest : public testing::ServerFixture {
 protected:
  void add(const std::string& token, const std::string& id, const std::string& platform = "ios") {
    locked().paired_devices[token] = security::Device{id, "n", platform, "p", std::nullopt, false, std::nullopt};
  }
};

TEST_F(PairedDeviceRegistryTest, RevokingUnknownOrDesktopIdsChangesNothing) {
  auto receiver = app.device_broadcast.subscribe();
  add("t-desktop", "stored-desktop", "desktop");
  for (const std::string id : {"desktop-dev", "stored-desktop", "no-such-id"}) {
    EXPECT_EQ(revoke_paired_device(app, id).value(), false) << id;
  }
  EXPECT_EQ(locked().paired_devices.size(), 2u);
  EXPECT_TRUE(drain(receiver).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / security::kPairedDevicesFile));
}

TEST_F(PairedDeviceRegistryTest, RevocationRemovesSavesTellsTheSessionAndBroadcasts) {
  add("t1", "shared-id");
  add("t2", "shared-id");
  locked().connection_counts["t1"] = {1, 0};
  locked().connection_counts["t2"] = {1, 0};
  locked().pairing_replay_cache["req"] = {"w", "ip", "t1", {}, security::SteadyClock::now()};
  locked().pairing_replay_cache["req2"] = {"w", "ip", "t2", {}, security::SteadyClock::now()};
  auto devices = app.device_broadcast.subscribe();
  auto revoked = app.revocation_broadcast.subscribe();

  ASSERT_EQ(revoke_paired_device(app, "shared-id").value(), true);
  const std::string first = revoked.try_recv().value;
  const std::string remaining = first == "t1" ? "t2" : "t1";
  EXPECT_FALSE(locked().paired_devices.contains(first));
  EXPECT_FALSE(locked().connection_counts.contains(first));
  EXPECT_TRUE(locked().connection_counts.contains(remaining));
  EXPECT_EQ(locked().pairing_replay_cache.size(), 1u);
  EXPECT_EQ(locked().snapshot.devices.size(), 2u);
  const auto saved = security::parse_paired_devices(korvanet::testing::read_text(dir / security::kPairedDevicesFile));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->at(0).token, remaining);
  const auto sent = drain(devices);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("type"), "state.patch");
  EXPECT_EQ(sent[0].at("state").at("devices").size(), 2u);

  ASSERT_EQ(revoke_paired_device(app, "shared-id").value(), true);  // the second entry of that id
  EXPECT_EQ(revoked.try_recv().value, remaining);
  EXPECT_EQ(locked().paired_devices.size(), 1u);
}

TEST_F(PairedDeviceRegistryTest, RevocationWithoutConfigurationDirectoryStillRevokes) {
  korvanet::testing::ScopedEnv no_dir("KORVANET_CONFIG_DIR", std::nullopt);
  korvanet::testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
  korvanet::testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  korvanet::testing::ScopedEnv no_home("HOME", std::nullopt);
  add("t1", "id1");
  auto devices = app.device_broadcast.subscribe();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(revoke_paired_device(app, "id1").value(), true);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[sablecrest] unable to persist paired devices: configuration directory unavailable"),
            std::string::npos);
  EXPECT_EQ(drain(devices).size(), 1u);
}

TEST_F(PairedDeviceRegistryTest, StartUpLoadsTheStoredDevicesIntoRegistryAndSnapshot) {
  add("t1", "id1", "computer");
  ASSERT_TRUE(persist_paired_devices(app));
  const ServerState loaded = load_companion_config("ui", dir.path());
  EXPECT_EQ(loaded.paired_devices.size(), 2u);
  EXPECT_EQ(loaded.snapshot.devices.size(), 2u);
  EXPECT_EQ(security::computer_device_tokens(loaded.paired_devices), std::vector<std::string>{"t1"});
}

TEST_F(PairedDeviceRegistryTest, TheStateLockIsFreeWhileTheRegistryIsWrittenAndAFailedWriteIsLogged) {
  korvanet::testing::WriteGate gate;
  app.paired_devices_store =
      std::make_shared<StoreWriter>("paired device store", [&](const std::string& text) { return gate.write(text); });
  add("t1", "id1");
  Result<bool> revoked = false;
  ::testing::internal::CaptureStderr();
  std::thread revoker([&] { revoked = revoke_paired_device(app, "id1"); });
  gate.wait_until_writing();
  {
    auto guard = app.state->lock();  // "state lock" while the file is being written
    ASSERT_TRUE(guard);
    EXPECT_FALSE((*guard)->paired_devices.contains("t1"));  // the change is live before the write
  }
  gate.open(/*failing=*/true);
  revoker.join();
  EXPECT_EQ(revoked.value(), true);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[sablecrest] unable to persist paired devices: disk full"),
            std::string::npos);
  ASSERT_EQ(gate.texts.size(), 1u);
  EXPECT_EQ(gate.texts[0], security::paired_devices_text(locked().paired_devices).value());
  EXPECT_FALSE(locked().paired_devices.contains("t1"));
}

}  // namespace
}  // namespace korvanet::server
