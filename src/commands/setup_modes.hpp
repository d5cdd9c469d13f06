// The one-shot setup modes that the command line starts (the desktop starts them elevated), and the
// two setup operations of the desktop page that run them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.hpp"
#include "setup/android_winusb.hpp"

namespace korvanet::commands {

// The Android setup code of an install report: its error; else 50 for an unsupported accessory,
// 1167 when none is attached, 21 while one is pending, 0 when all are ready.
std::uint32_t android_setup_code(const setup::AndroidWinUsbReport& report);

// Exit code of "--setup-windows-components": 5 when not elevated (nothing attempted); else a bit
// set: 1 Android USB driver failed, 2 camera components failed, 4 controller driver failed,
// 8 controller driver installed and a restart pending.
std::uint32_t run_windows_components_setup();

// Exit code of "--setup-android-usb": the Android setup code.
std::uint32_t run_android_usb_setup();

// "--setup-camera" and "--remove-camera": 0 on success; on failure 1, after the line
// "Webcam setup: <error>" or "Webcam removal: <error>" on standard error.
int run_camera_setup();
int run_camera_removal();

// The controller driver's installer script (PowerShell) and how it is run.
std::string controller_setup_script();
// The script as "-EncodedCommand" takes it: its UTF-16LE bytes in padded Base64.
std::string encoded_controller_setup_script();

struct ControllerInstallSteps {
  std::function<bool()> bus_connects;
  // Runs powershell.exe (a full path) with the arguments, waiting without a limit.
  std::function<Result<std::pair<std::uint32_t, std::string>>(const std::string& program,
                                                              const std::vector<std::string>& arguments)>
      run;
  std::function<Result<std::string>()> system_directory;
  setup::Sleep sleep;
};
ControllerInstallSteps desktop_controller_install_steps();

// Whether Windows must restart to finish; the error text otherwise.
Result<bool> install_controller_driver(const ControllerInstallSteps& steps = desktop_controller_install_steps());

// What the two page operations ask of the desktop.
struct WindowsSetupSteps {
  std::function<setup::AndroidWinUsbReport()> android_check;
  std::function<bool()> camera_ready;
  std::function<bool()> controller_ready;
  std::function<setup::ElevatedRun()> relaunch_windows_components;
  std::function<setup::ElevatedRun()> relaunch_android_usb;
  std::function<bool()> elevated_setup_still_running;
};
WindowsSetupSteps desktop_windows_setup_steps();

// Body of "setup_windows_components": the sentence of what is ready, or the error text.
Result<std::string> windows_components_status(const WindowsSetupSteps& steps = desktop_windows_setup_steps());
// Body of "setup_android_usb".
Result<std::string> android_usb_setup(const WindowsSetupSteps& steps = desktop_windows_setup_steps());

}  // namespace korvanet::commands
