#include "cable/status.hpp"

#include <gtest/gtest.h>

namespace korvanet::cable {
namespace {

std::string json_of(UsbStatusBoard& board) {
  return serialize_usb_connection_status(board.usb_connection_status()).dump();
}

TEST(UsbConnectionStatus, StartsEmpty) {
  UsbStatusBoard board;
  EXPECT_EQ(json_of(board),
            R"({"iosBackendAvailable":false,"iosDevices":0,"iosActiveConnections":0,"iosLastError":null,)"
            R"("androidActiveConnections":0,"androidLastError":null})");
}

TEST(UsbConnectionStatus, Setters) {
  UsbStatusBoard board;
  board.set_ios_service_error("refused");
  board.set_ios_device_check_timeout();
  auto s = board.usb_connection_status();
  EXPECT_FALSE(s.ios_backend_available);
  EXPECT_EQ(s.ios_devices, 0u);
  EXPECT_EQ(s.ios_last_error,
            "Apple USB device check timed out; reconnect the device or restart the Apple USB service.");

  board.set_ios_device_count(2);
  board.set_ios_last_error("transport failed");
  board.set_ios_device_count(2);
  s = board.usb_connection_status();
  EXPECT_TRUE(s.ios_backend_available);
  EXPECT_EQ(s.ios_devices, 2u);
  EXPECT_EQ(s.ios_last_error, "transport failed");  // kept while devices are listed
  board.set_ios_device_count(0);
  EXPECT_EQ(board.usb_connection_status().ios_last_error, std::nullopt);

  board.set_ios_service_timeout();
  s = board.usb_connection_status();
  EXPECT_FALSE(s.ios_backend_available);
  EXPECT_EQ(s.ios_last_error, "Apple USB service check timed out; restart the Apple USB service.");
  board.set_ios_device_list_error("bad list");
  s = board.usb_connection_status();
  EXPECT_TRUE(s.ios_backend_available);
  EXPECT_EQ(s.ios_last_error, "bad list");
}

TEST(UsbConnectionStatus, SessionsCountPerPlatform) {
  UsbStatusBoard board;
  board.set_ios_last_error("ios failed");
  board.set_android_last_error("android failed");
  ::testing::internal::CaptureStderr();
  board.usb_connection_opened("android");
  board.usb_connection_opened("desktop");
  board.usb_connection_opened("ios");
  board.usb_connection_closed("ios");
  board.usb_connection_closed("ios");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[korvanet-usb] desktop authenticated cable session active\n"), std::string::npos);
  EXPECT_NE(err.find("[korvanet-usb] ios authenticated cable session closed\n"), std::string::npos);
  const auto s = board.usb_connection_status();
  EXPECT_EQ(s.android_active_connections, 1u);
  EXPECT_EQ(s.android_last_error, std::nullopt);
  EXPECT_EQ(s.ios_active_connections, 0u);
  EXPECT_EQ(s.ios_last_error, std::nullopt);  // cleared by the iOS session that authenticated
}

}  // namespace
}  // namespace korvanet::cable
