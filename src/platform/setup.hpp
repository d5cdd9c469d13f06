// Installers and checks of the one-shot setup modes (drivers).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace korvanet::platform {

enum class ControllerDriverOutcome { installed, restart_pending, failed };

struct ControllerDriverResult {
  ControllerDriverOutcome outcome = ControllerDriverOutcome::installed;
  std::string error;  // the failure text, for failed
};

class Setup {
 public:
  virtual ~Setup() = default;
  virtual bool is_elevated() = 0;
  // Asks attached Android phones to switch to accessory mode and waits for one to show up.
  virtual void request_accessory_mode_on_connected_devices() = 0;
  // Installs the Android accessory USB driver; a Windows error code (0 success, 1167 no device).
  virtual std::uint32_t install_android_usb_driver() = 0;
  virtual ControllerDriverResult install_controller_driver() = 0;
};

// The process-wide implementation.
Setup& setup();

}  // namespace korvanet::platform
