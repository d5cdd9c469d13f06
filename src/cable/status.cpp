#include "cable/status.hpp"

#include "common/diagnostics.hpp"
#include "hub/companion_state.hpp"
#include "hub/subsystems.hpp"

namespace korvanet::cable {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json serialize_usb_connection_status(const UsbConnectionStatus& status) {
  return {
      {"iosBackendAvailable", status.ios_backend_available},
      {"iosDevices", status.ios_devices},
      {"iosActiveConnections", status.ios_active_connections},
      {"iosLastError", text_or_null(status.ios_last_error)},
      {"androidActiveConnections", status.android_active_connections},
      {"androidLastError", text_or_null(status.android_last_error)},
  };
}

void UsbStatusBoard::set_ios_service_timeout() {
  update([](UsbConnectionStatus& s) {
    s.ios_backend_available = false;
    s.ios_devices = 0;
    s.ios_last_error = "Apple USB service check timed out; restart the Apple USB service.";
  });
}

void UsbStatusBoard::set_ios_service_error(std::string_view error) {
  update([&](UsbConnectionStatus& s) {
    s.ios_backend_available = false;
    s.ios_devices = 0;
    s.ios_last_error = std::string(error);
  });
}

void UsbStatusBoard::set_ios_device_check_timeout() {
  update([](UsbConnectionStatus& s) {
    s.ios_devices = 0;
    s.ios_last_error = "Apple USB device check timed out; reconnect the device or restart the Apple USB service.";
  });
}

void UsbStatusBoard::set_ios_device_list_error(std::string_view error) {
  update([&](UsbConnectionStatus& s) {
    s.ios_backend_available = true;
    s.ios_devices = 0;
    s.ios_last_error = std::string(error);
  });
}

void UsbStatusBoard::set_ios_device_count(std::uint64_t count) {
  update([&](UsbConnectionStatus& s) {
    s.ios_backend_available = true;
    s.ios_devices = count;
    if (count == 0) s.ios_last_error.reset();
  });
}

void UsbStatusBoard::set_ios_last_error(std::string_view error) {
  update([&](UsbConnectionStatus& s) { s.ios_last_error = std::string(error); });
}

void UsbStatusBoard::set_android_last_error(std::string_view error) {
  update([&](UsbConnectionStatus& s) { s.android_last_error = std::string(error); });
}

void UsbStatusBoard::usb_connection_opened(std::string_view platform) {
  update([&](UsbConnectionStatus& s) {
    if (platform == "ios") {
      ++s.ios_active_connections;
      s.ios_last_error.reset();
    } else if (platform == "android") {
      ++s.android_active_connections;
      s.android_last_error.reset();
    }
  });
  log_line("[korvanet-usb] " + std::string(platform) + " authenticated cable session active");
}

void UsbStatusBoard::usb_connection_closed(std::string_view platform) {
  update([&](UsbConnectionStatus& s) {
    auto& count = platform == "ios" ? s.ios_active_connections : s.android_active_connections;
    if ((platform == "ios" || platform == "android") && count > 0) --count;
  });
  log_line("[korvanet-usb] " + std::string(platform) + " authenticated cable session closed");
}

std::shared_ptr<UsbStatusBoard> process_usb_status_board() {
  static const auto board = std::make_shared<UsbStatusBoard>();
  return board;
}

std::shared_ptr<UsbStatusBoard> usb_status_board_of(const server::AppState& state) {
  auto board = state.subsystems->find<UsbStatusBoard>();
  return board ? board : std::make_shared<UsbStatusBoard>();
}

UsbConnectionStatus UsbStatusBoard::usb_connection_status() {
  auto copy = record_.with([](UsbConnectionStatus& s) { return s; });
  return copy ? *copy : UsbConnectionStatus{};
}

}  // namespace korvanet::cable
