// The emulated desktop's displays, from "monitors" and "displayAdapters" of the description:
//   "monitors": [{"x", "y", "width", "height", "primary", "deviceName" (default "\\.\DISPLAY<n>"),
//                 "adapter" (its adapter's description, default "Emulated display adapter"),
//                 "adapterId" (its adapter's hardware id, default empty),
//                 "monitorDevice" (the attached monitor's description, default "Generic PnP Monitor"),
//                 "unreadable" (its information cannot be read), "modes": [{"width", "height",
//                 "frequency"}] (default: its own size at 60 Hz)}]; none gives one 1920x1080 primary
//   "displayAdapters": [{"deviceName", "description", "adapterId", "width", "height", "modes"}]: adapters
//                 without an active monitor, listed after those of the monitors; the size and modes
//                 are the monitor's once the virtual display driver attaches it (default 1920x1080)
// Mode changes apply to the model and are journaled as "display_settings". The virtual display
// driver (adapters whose description holds "korvanet") attaches its monitors when its controller
// runs (emulated/display_tools.cpp) and detaches them when the controller stops.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/display.hpp"

namespace korvanet::platform::emulated {

class DisplayModel final : public Displays {
 public:
  explicit DisplayModel(const nlohmann::json& description);

  std::vector<std::optional<MonitorInfo>> monitors() override;
  ScreenSize primary_screen_size() override;
  std::optional<DisplayDevice> display_device(const std::optional<std::string>& parent, std::uint32_t index) override;
  std::optional<DisplayMode> display_mode(const std::string& device, std::uint32_t index) override;
  std::int32_t change_display_settings(const std::optional<std::string>& device, const std::optional<DisplayMode>& mode,
                                       std::uint32_t flags) override;

  // The driver's detached monitors become active at `when`, each right of the active ones.
  void attach_virtual_monitors(std::chrono::steady_clock::time_point when);
  // The driver's monitors leave the desktop, and a pending attach is dropped.
  void detach_virtual_monitors();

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
  void apply_due_attach();  // with mutex_ held

  std::optional<std::chrono::steady_clock::time_point> attach_at_;

  std::mutex mutex_;
  std::vector<Output> outputs_;
};

// The process-wide model behind `platform::displays()`.
DisplayModel& display_model();

}  // namespace korvanet::platform::emulated
