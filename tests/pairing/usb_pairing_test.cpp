#include "pairing/usb_pairing.hpp"

#include <gtest/gtest.h>

#include "storage/store_writer.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

class UsbPairingTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["known"] = security::Device{"k", "Known", "android", "t", {}, {}, {}};
  }
  std::optional<UsbPairingOutcome> pair(std::optional<std::string> token, std::string name = "Phone",
                                        std::string platform = "ios",
                                        UsbPairingMode mode = UsbPairingMode::pair_when_window_open) {
    return pair_usb_device(app, token, name, platform, mode).value();
  }
};

TEST_F(UsbPairingTest, AKnownTokenIsAcceptedWithoutPairing) {
  start_pairing_window(locked(), app.desktop_id);
  auto observer = app.device_broadcast.subscribe();
  const auto outcome = pair("known");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->token, "known");
  EXPECT_EQ(outcome->reply, std::nullopt);
  EXPECT_TRUE(locked().paired_devices.at("known").last_seen_at.has_value());
  EXPECT_TRUE(drain(observer).empty());
  EXPECT_EQ(app.paired_devices_store->writes(), 0u);
}

TEST_F(UsbPairingTest, WithoutAWindowNothingIsPaired) {
  for (const auto& token :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("x")}) {
    EXPECT_EQ(pair(token), std::nullopt);
  }
  EXPECT_EQ(locked().paired_devices.size(), 2u);
}

TEST_F(UsbPairingTest, AnOpenWindowPairsANewDeviceAndStaysOpen) {
  start_pairing_window(locked(), app.desktop_id);
  auto observer = app.device_broadcast.subscribe();
  const auto outcome = pair("unknown", "  Tablet  ", "IOS");
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->reply);
  EXPECT_NE(outcome->token, "unknown");
  EXPECT_EQ(outcome->token.size(), 64u);
  const auto reply = nlohmann::json::parse(*outcome->reply);
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"desktopId", "desktopName", "device", "token", "type"}));
  EXPECT_EQ(reply.at("type"), "usb.pair");
  EXPECT_EQ(reply.at("device").at("name"), "Tablet");
  EXPECT_EQ(reply.at("device").at("platform"), "android");  // only exactly "ios" is iOS
  EXPECT_EQ(reply.at("device").at("isConnected"), false);
  EXPECT_FALSE(reply.at("device").contains("connectionType"));
  EXPECT_TRUE(locked().paired_devices.contains(outcome->token));
  EXPECT_TRUE(locked().pending_pairing.has_value());
  const auto broadcasts = drain(observer);
  ASSERT_EQ(broadcasts.size(), 2u);
  EXPECT_EQ(broadcasts[0].at("type"), "state.patch");
  EXPECT_EQ(broadcasts[1].at("type"), "pairing.success");
  // A second device pairs within the same window.
  const auto second = pair(std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, outcome->token);
}

TEST_F(UsbPairingTest, ARepeatedHelloNeverPairs) {
  start_pairing_window(locked(), app.desktop_id);
  EXPECT_EQ(pair("gone", "Phone", "ios", UsbPairingMode::known_token_only), std::nullopt);
  EXPECT_TRUE(pair("known", "Phone", "ios", UsbPairingMode::known_token_only));
  EXPECT_EQ(locked().paired_devices.size(), 2u);
}

TEST_F(UsbPairingTest, ADeviceThatCannotBeStoredIsNotPaired) {
  app.paired_devices_store = std::make_shared<StoreWriter>(
      "paired device store", [](const std::string&) -> Status { return fail("No space left on device"); });
  start_pairing_window(locked(), app.desktop_id);
  auto observer = app.device_broadcast.subscribe();
  ::testing::internal::CaptureStderr();
  const auto paired = pair_usb_device(app, std::nullopt, "Phone", "ios");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(paired);
  EXPECT_NE(paired.error().find("No space left on device"), std::string::npos) << paired.error();
  EXPECT_NE(err.find("[sablecrest] unable to persist paired devices: No space left on device"), std::string::npos);
  EXPECT_EQ(locked().paired_devices.size(), 2u);  // the desktop UI and "known"
  EXPECT_EQ(locked().snapshot.devices.size(), 2u);
  EXPECT_TRUE(drain(observer).empty());
  // A known token still needs no write.
  EXPECT_TRUE(pair("known"));
}

TEST(UsbDeviceName, TrimmedAndCut) {
  EXPECT_EQ(usb_device_name(""), "USB Device");
  EXPECT_EQ(usb_device_name(" \t\u00a0 "), "USB Device");
  EXPECT_EQ(usb_device_name("  Anna  "), "Anna");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";  // two bytes each
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";
  EXPECT_EQ(usb_device_name(hundred), eighty);
}

}  // namespace
}  // namespace korvanet::server
