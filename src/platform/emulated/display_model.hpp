// The emulated desktop's displays, from "monitors" and "displayAdapters" of the description:
//   "monitors": [{"x", "y", "width", "height", "primary", "deviceName" (default "\\.\DISPLAY<n>"),
//                 "adapter" (its adapter's description, default "Emulated display adapter"),
//                 "adapterId" (its adapter's hardware id, default empty),
//                 "monitorDevice" (the attached monitor's description, default "Generic PnP Monitor"),
//                 "unreadable" (its information cannot be read), "modes": [{"width", "height",
//                 "frequency"}] (default: its own size at 60 Hz)}]; none gives one 1920x1080 primary
//   "displayAdapters": [{"deviceName", "description", "adapterId"}]: adapters without an active monitor, listed
//                 after those of the monitors
// Mode changes apply to the model and are journaled as "display_settings".
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/display.hpp"

namespace korvanet::platform::emulated {

class DisplayModel final : public Displays {
 public:
  explicit DisplayModel(const nlohmann::json& description);

  std::vector<std::optional<MonitorInfo>> monitors() override;
  std::optional<DisplayDevice> display_device(const std::optional<std::string>& parent, std::uint32_t index) override;
  std::optional<DisplayMode> display_mode(const std::string& device, std::uint32_t index) override;
  std::int32_t change_display_settings(const std::optional<std::string>& device, const std::optional<DisplayMode>& mode,
                                       std::uint32_t flags) override;

 private:
  struct Output {
    std::string device_name;
    std::string adapter;
    std::string adapter_id;
    std::string monitor_device;  // empty: no monitor attached
    DisplayMode mode;
    bool attached = true;
    bool primary = false;
    bool unreadable = false;
    std::vector<DisplayMode> modes;
    std::optional<DisplayMode> pending;  // a change waiting for the applying call
    std::optional<bool> pending_primary;
  };
  Output* find(const std::string& device);

  std::mutex mutex_;
  std::vector<Output> outputs_;
};

}  // namespace korvanet::platform::emulated
