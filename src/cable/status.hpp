// The health of the cable paths as the desktop UI shows it: whether Apple's USB service answers,
// the cable-attached iOS devices, the authenticated cable sessions per platform and each
// platform's last error. One board per process, registered in the subsystems by the composition
// root; every operation holds "USB status lock" for one short update or copy and never fails
// towards its caller (a poisoned lock leaves the record as it is, and the copy reads the initial
// values).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"

namespace korvanet::server {
struct AppState;
}

namespace korvanet::cable {

struct UsbConnectionStatus {
  bool ios_backend_available = false;
  std::uint64_t ios_devices = 0;
  std::uint64_t ios_active_connections = 0;
  std::optional<std::string> ios_last_error;
  std::uint64_t android_active_connections = 0;
  std::optional<std::string> android_last_error;
};

// The six keys in their fixed order; a missing text is null.
nlohmann::ordered_json serialize_usb_connection_status(const UsbConnectionStatus& status);

class UsbStatusBoard {
 public:
  void set_ios_service_timeout();
  void set_ios_service_error(std::string_view error);
  void set_ios_device_check_timeout();
  void set_ios_device_list_error(std::string_view error);
  void set_ios_device_count(std::uint64_t count);
  void set_ios_last_error(std::string_view error);
  void set_android_last_error(std::string_view error);
  // "ios" and "android" (exactly) count; both print their line whatever the platform.
  void usb_connection_opened(std::string_view platform);
  void usb_connection_closed(std::string_view platform);
  UsbConnectionStatus usb_connection_status();

  // For the watcher's own updates under the same lock.
  Guarded<UsbConnectionStatus>& record() { return record_; }

 private:
  template <class F>
  void update(F&& change) {
    (void)record_.with(std::forward<F>(change));
  }
  Guarded<UsbConnectionStatus> record_{"USB status"};
};

// The process's board, created on first use; the composition root registers it unless a test has
// registered its own.
std::shared_ptr<UsbStatusBoard> process_usb_status_board();

// The board registered with the state's subsystems, or a board nobody reads (a state without the
// cable subsystem).
std::shared_ptr<UsbStatusBoard> usb_status_board_of(const server::AppState& state);

}  // namespace korvanet::cable
