// The one-shot setup modes that the command line starts (and the desktop starts elevated).
#pragma once

#include <cstdint>

namespace korvanet::commands {

// Exit code of "--setup-windows-components": 5 when not elevated (nothing attempted); else a bit
// set: 1 Android USB driver failed, 2 camera components failed, 4 controller driver failed,
// 8 controller driver installed and a restart pending.
std::uint32_t run_windows_components_setup();

// "--setup-camera" and "--remove-camera": 0 on success; on failure 1, after the line
// "Webcam setup: <error>" or "Webcam removal: <error>" on standard error.
int run_camera_setup();
int run_camera_removal();

// Windows error code of the Android USB driver setup (0 success, 1167 no device connected).
std::uint32_t run_android_usb_setup();

}  // namespace korvanet::commands
