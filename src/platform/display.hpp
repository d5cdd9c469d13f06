// The desktop's monitors and display devices, their modes and mode changes, with the desktop's
// own flag and answer values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvanet::platform {

// One monitor as the desktop reports it: its device name and rectangle (right and bottom
// exclusive, virtual-desktop pixels).
struct MonitorInfo {
  std::string device_name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool primary = false;
};

// A display device: an adapter (listed without a parent) or a monitor attached to one.
struct DisplayDevice {
  std::string device_name;
  std::string description;
  std::uint32_t state_flags = 0;
  std::string device_id;  // the hardware id, such as "PCI\\VEN_10DE&DEV_2484"
};
inline constexpr std::uint32_t kDeviceAttachedToDesktop = 0x00000001;
inline constexpr std::uint32_t kDevicePrimary = 0x00000004;

// The primary screen's size in pixels; 0 where the desktop answers none.
struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct DisplayMode {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bits_per_pixel = 32;
  std::uint32_t frequency = 60;
  bool operator==(const DisplayMode&) const = default;
};
// The mode index that names the device's current mode.
inline constexpr std::uint32_t kCurrentDisplayMode = 0xFFFFFFFF;

// Flags of a mode change.
inline constexpr std::uint32_t kChangeUpdateRegistry = 0x00000001;
inline constexpr std::uint32_t kChangeTest = 0x00000002;
inline constexpr std::uint32_t kChangeSetPrimary = 0x00000010;
inline constexpr std::uint32_t kChangeNoReset = 0x10000000;
// Answers of a mode change.
inline constexpr std::int32_t kChangeSuccessful = 0;
inline constexpr std::int32_t kChangeFailed = -1;
inline constexpr std::int32_t kChangeBadMode = -2;
inline constexpr std::int32_t kChangeBadParam = -5;

class Displays {
 public:
  virtual ~Displays() = default;
  // Every monitor of the desktop in the desktop's order; none for a monitor whose information
  // could not be read.
  virtual std::vector<std::optional<MonitorInfo>> monitors() = 0;
  // The primary screen's width and height, as the system metrics answer them.
  virtual ScreenSize primary_screen_size() = 0;
  // Device `index` of the adapters (no parent) or of the monitors attached to adapter `parent`;
  // none past the last.
  virtual std::optional<DisplayDevice> display_device(const std::optional<std::string>& parent,
                                                      std::uint32_t index) = 0;
  // Mode `index` the device supports, or its current mode (kCurrentDisplayMode); none past the last
  // or for a device without a mode.
  virtual std::optional<DisplayMode> display_mode(const std::string& device, std::uint32_t index) = 0;
  // Changes the device's mode (a mode of width or height 0 detaches it). With kChangeNoReset the
  // change waits for a call without device and mode, which applies every waiting change.
  virtual std::int32_t change_display_settings(const std::optional<std::string>& device,
                                               const std::optional<DisplayMode>& mode, std::uint32_t flags) = 0;
};

// The process-wide desktop displays.
Displays& displays();

}  // namespace korvanet::platform
