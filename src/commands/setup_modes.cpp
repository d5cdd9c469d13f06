#include "commands/setup_modes.hpp"

#include <string>

#include "camera/components.hpp"
#include "common/diagnostics.hpp"
#include "platform/setup.hpp"

namespace korvanet::commands {

namespace {
constexpr std::uint32_t kNoDeviceConnected = 1167;
}

std::uint32_t run_android_usb_setup() { return platform::setup().install_android_usb_driver(); }

int run_camera_setup() {
  if (auto r = camera::install_camera_components(); !r) {
    log_line("Webcam setup: " + r.error());
    return 1;
  }
  return 0;
}

int run_camera_removal() {
  if (auto r = camera::remove_camera_components(); !r) {
    log_line("Webcam removal: " + r.error());
    return 1;
  }
  return 0;
}

std::uint32_t run_windows_components_setup() {
  auto& setup = platform::setup();
  if (!setup.is_elevated()) return 5;
  std::uint32_t result = 0;

  setup.request_accessory_mode_on_connected_devices();
  const std::uint32_t android = run_android_usb_setup();
  if (android != 0 && android != kNoDeviceConnected) {
    log_line("Android USB setup: Windows error " + std::to_string(android));
    result |= 1;
  }

  if (auto camera = camera::install_camera_components(); !camera) {
    log_line("Webcam setup: " + camera.error());
    result |= 2;
  }

  const auto controller = setup.install_controller_driver();
  if (controller.outcome == platform::ControllerDriverOutcome::failed) {
    log_line(controller.error);
    result |= 4;
  } else if (controller.outcome == platform::ControllerDriverOutcome::restart_pending) {
    result |= 8;
  }
  return result;
}

}  // namespace korvanet::commands
