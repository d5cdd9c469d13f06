#include "hub/session_services.hpp"

#include "common/diagnostics.hpp"
#include "hub/companion_state.hpp"
#include "hub/extensions.hpp"

namespace korvanet::server {

namespace {

class CameraSessionRelease final : public DeviceObserver {
 public:
  void on_session_ended(const AppState& state, const std::string& token, const std::string&) const override {
    release(state, token);
  }
  void on_cable_released(const AppState& state, const std::string& token) const override { release(state, token); }

 private:
  static void release(const AppState& state, const std::string& token) {
    const auto& camera = state.extensions->camera;
    if (camera.release_device_camera) camera.release_device_camera(state, token);
  }
};

class SecondScreenSessionRelease final : public DeviceObserver {
 public:
  void on_cable_released(const AppState& state, const std::string& token) const override {
    const auto& second_screen = state.extensions->second_screen;
    if (!second_screen.stop_second_screen_session || !second_screen.stop_second_screen_session(token)) return;
    broadcast_message(
        state, {{"type", "display.status"}, {"targetToken", token}, {"active", false}, {"reason", "usb_disconnected"}});
    if (second_screen.broadcast_display_status) second_screen.broadcast_display_status(state);
  }
};

}  // namespace

std::shared_ptr<const DeviceObserver> camera_session_release() { return std::make_shared<CameraSessionRelease>(); }

std::shared_ptr<const DeviceObserver> second_screen_session_release() {
  return std::make_shared<SecondScreenSessionRelease>();
}

}  // namespace korvanet::server
