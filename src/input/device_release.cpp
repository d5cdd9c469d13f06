#include "input/device_release.hpp"

#include "common/diagnostics.hpp"
#include "hub/companion_state.hpp"
#include "input/input_release.hpp"
#include "input/input_subsystem.hpp"
#include "input/trackpad_mode.hpp"

namespace korvanet::input {

namespace {

class GamepadRelease final : public server::DeviceObserver {
 public:
  void on_session_ended(const server::AppState& state, const std::string& token, const std::string&) const override {
    release_gamepad_owner(input_handles(state).gamepad, token);
  }
  void on_cable_released(const server::AppState& state, const std::string& token) const override {
    release_gamepad_owner(input_handles(state).gamepad, token);
  }
  void on_revoked(const server::AppState& state, const std::string& token) const override {
    release_gamepad_owner(input_handles(state).gamepad, token);
  }
};

class RemoteKeyboardRelease final : public server::DeviceObserver {
 public:
  void on_disconnected(const server::AppState& state, const std::string& token) const override {
    release_remote_keys_of_device(input_handles(state).keyboard, token);
  }
  void on_revoked(const server::AppState& state, const std::string& token) const override {
    release_remote_keys_of_device(input_handles(state).keyboard, token);
  }
};

class TrackpadModeRelease final : public server::DeviceObserver {
 public:
  void on_session_ended(const server::AppState& state, const std::string& token, const std::string&) const override {
    leave(state, token);
  }
  void on_cable_released(const server::AppState& state, const std::string& token) const override {
    leave(state, token);
  }
  void on_revoked(const server::AppState& state, const std::string& token) const override {
    (void)set_trackpad_mode(state, token, false);
  }

 private:
  static void leave(const server::AppState& state, const std::string& token) {
    if (auto s = set_trackpad_mode(state, token, false); !s) log_line(s.error());
  }
};

}  // namespace

std::shared_ptr<const server::DeviceObserver> gamepad_release() { return std::make_shared<GamepadRelease>(); }

std::shared_ptr<const server::DeviceObserver> remote_keyboard_release() {
  return std::make_shared<RemoteKeyboardRelease>();
}

std::shared_ptr<const server::DeviceObserver> trackpad_mode_release() {
  return std::make_shared<TrackpadModeRelease>();
}

}  // namespace korvanet::input
