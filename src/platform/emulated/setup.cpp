// Emulated installers: they change nothing on this machine, journal what they were asked to do
// and report the outcome the emulated desktop's description sets.
#include "platform/setup.hpp"

#include <unistd.h>

#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace {

const nlohmann::json& setup_description() {
  static const nlohmann::json empty = nlohmann::json::object();
  const auto& d = emulated::desktop_description();
  auto it = d.find("setup");
  return it != d.end() && it->is_object() ? *it : empty;
}

class EmulatedSetup final : public Setup {
 public:
  bool is_elevated() override {
    const auto& s = setup_description();
    auto it = s.find("elevated");
    const bool elevated = it != s.end() && it->is_boolean() ? it->get<bool>() : ::geteuid() == 0;
    return elevated;
  }

  void request_accessory_mode_on_connected_devices() override { emulated::journal("accessory_mode_request"); }

  std::uint32_t install_android_usb_driver() override {
    const auto& s = setup_description();
    auto it = s.find("androidUsbDriver");
    const std::uint32_t code = it != s.end() && it->is_number_unsigned() ? it->get<std::uint32_t>() : 1167;
    emulated::journal("android_usb_driver_install", {{"result", code}});
    return code;
  }

  ControllerDriverResult install_controller_driver() override {
    const auto& s = setup_description();
    auto it = s.find("controllerDriver");
    ControllerDriverResult result;
    if (it != s.end() && it->is_string()) {
      const auto value = it->get<std::string>();
      if (value == "restart_pending") {
        result.outcome = ControllerDriverOutcome::restart_pending;
      } else if (value != "installed") {
        result.outcome = ControllerDriverOutcome::failed;
        result.error = value;
      }
    }
    emulated::journal("controller_driver_install",
                      {{"outcome", result.outcome == ControllerDriverOutcome::failed            ? "failed"
                                   : result.outcome == ControllerDriverOutcome::restart_pending ? "restart_pending"
                                                                                                : "installed"}});
    return result;
  }
};

}  // namespace

Setup& setup() {
  static EmulatedSetup instance;
  return instance;
}

}  // namespace korvanet::platform
