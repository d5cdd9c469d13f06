// The Android accessory driver: checks, and with administrator rights installs, WinUSB with the
// interface GUID libusb looks for on every attached accessory interface. Devices bound to other
// drivers are left alone; a failed install of one interface is rolled back. Synchronous: an install
// may block for tens of seconds, so callers run it off the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/device_install.hpp"

namespace korvanet::setup {

struct AndroidWinUsbReport {
  std::uint32_t found = 0;
  std::uint32_t ready = 0;
  std::uint32_t pending = 0;
  std::uint32_t unsupported = 0;
  std::uint32_t error = 0;  // a Windows error code of the pass's last failure, 0 when none
  bool operator==(const AndroidWinUsbReport&) const = default;
};

enum class WinUsbMode : std::uint32_t { check = 0, install = 1 };

using Sleep = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds duration);

// The whole setup: one pass, then in install mode up to 150 further passes 200 ms apart while
// interfaces are still appearing or settling. The result is 0 or a Windows error code.
std::uint32_t setup_android_winusb(WinUsbMode mode, AndroidWinUsbReport& report,
                                   platform::DeviceInstall& devices = platform::device_install(),
                                   const Sleep& sleep = real_sleep);

// One pass over the present devices; sets `composite_changed` when it rebound a composite parent.
std::uint32_t setup_android_winusb_pass(WinUsbMode mode, AndroidWinUsbReport& report, bool& composite_changed,
                                        platform::DeviceInstall& devices, const Sleep& sleep);

// Selects the Microsoft driver of that INF section for the device; the Windows error otherwise.
std::uint32_t select_inbox_driver(platform::DeviceInstall& devices, platform::DeviceInfoSet& set, std::size_t device,
                                  std::u16string_view inf, std::u16string_view section);

// Whether the device has an active interface of one of the listed GUIDs.
bool device_interface_present(platform::DeviceInfoSet& set, std::size_t device, std::u16string_view guid_list);

// A double-NUL-terminated list of whole 38-character brace GUIDs that fills `length` units exactly
// (an empty list is exactly two NULs).
bool is_guid_multi_string(const char16_t* characters, std::size_t length);
// Whether the double-NUL-terminated `list` has an entry equal to `text`, ignoring ASCII case.
bool multi_string_contains(std::u16string_view list, std::u16string_view text);

// The outcome of running the program elevated for one setup mode. A launch or wait failure is kept
// apart from the mode's own exit code: both can be small numbers.
struct ElevatedRun {
  enum class Kind { exited, launch_failed, timed_out, wait_failed } kind = Kind::exited;
  std::uint32_t code = 0;  // the exit code, or the Windows error (1223 declined, 1460 time-out)
};

// Runs the program's own executable elevated with `argument` and waits up to `limit`.
ElevatedRun relaunch_elevated(const std::string& argument, std::chrono::milliseconds limit = std::chrono::minutes(5));
ElevatedRun relaunch_elevated_setup_android_usb();
ElevatedRun relaunch_elevated_setup_windows_components();

// Whether an elevated setup started earlier that outlived its wait is still running.
bool elevated_setup_still_running();

}  // namespace korvanet::setup
