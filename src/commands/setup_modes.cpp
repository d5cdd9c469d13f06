#include "commands/setup_modes.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "cable/android_transport.hpp"
#include "camera/components.hpp"
#include "common/base64.hpp"
#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "platform/child_process.hpp"
#include "platform/controller_bus.hpp"
#include "platform/elevation.hpp"
#include "platform/known_folders.hpp"

#ifndef KORVANET_VIGEMBUS_INSTALLER_URL
#define KORVANET_VIGEMBUS_INSTALLER_URL ""
#endif
#ifndef KORVANET_VIGEMBUS_INSTALLER_SHA256
#define KORVANET_VIGEMBUS_INSTALLER_SHA256 ""
#endif
#ifndef KORVANET_VIGEMBUS_SIGNER_THUMBPRINT
#define KORVANET_VIGEMBUS_SIGNER_THUMBPRINT ""
#endif

namespace korvanet::commands {

namespace {

namespace err = platform::win_error;
using setup::AndroidWinUsbReport;
using setup::ElevatedRun;

constexpr std::uint32_t kUnsupportedAccessory = 50;
constexpr std::uint32_t kRestartPendingExit = 10;
constexpr int kDriverPolls = 20;
constexpr auto kDriverPollSpacing = std::chrono::milliseconds(250);
constexpr std::uint32_t kFirstWindowsErrorCode = 12;

constexpr std::string_view kSetupRunning = "Windows setup is already running. Wait for it to finish.";

// At most one Windows components setup at a time; a second caller is refused, not queued.
std::mutex& windows_setup_lock() {
  static auto* lock = new std::mutex;  // never destroyed: a pool thread may hold it during exit
  return *lock;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

bool nothing_to_finish(const AndroidWinUsbReport& a) {
  return a.error == 0 && a.unsupported == 0 && a.pending == 0 && (a.found == 0 || a.ready > 0);
}

std::string android_words(const AndroidWinUsbReport& b) {
  return b.found > 0 ? "ready" : "waiting for a connected phone; connect, unlock and pair";
}

std::string android_result_words(const AndroidWinUsbReport& b) {
  if (b.unsupported > 0) return "has an unsupported accessory; its driver was preserved";
  if (b.error != 0 || b.pending > 0) return "not ready";
  if (b.found == 0) return "waiting for a connected phone";
  if (b.ready > 0) return "ready";
  return "not ready";
}

std::string could_not_finish(std::uint32_t code) {
  return "Windows could not finish USB, webcam and controller setup (error " + std::to_string(code) +
         "). If you installed Korvanet from the Store, download and run the regular Korvanet Setup from our website "
         "to prepare these features. Your other controls remain available.";
}

AndroidWinUsbReport android_check() {
  AndroidWinUsbReport report;
  setup::setup_android_winusb(setup::WinUsbMode::check, report);
  return report;
}

bool bus_connects() {
  auto bus = platform::controller_bus();
  return bus && bus->connect().has_value();  // the connection closes as it goes out of scope
}

}  // namespace

std::uint32_t android_setup_code(const AndroidWinUsbReport& report) {
  if (report.error != 0) return report.error;
  if (report.unsupported > 0) return kUnsupportedAccessory;
  if (report.found == 0) return err::device_not_connected;
  if (report.pending > 0) return err::not_ready;
  return 0;
}

std::uint32_t run_android_usb_setup() {
  AndroidWinUsbReport report;
  setup::setup_android_winusb(setup::WinUsbMode::install, report);
  return android_setup_code(report);
}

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
  if (!platform::is_user_an_admin()) return 5;
  cable::request_accessory_mode_on_connected_devices();
  const std::uint32_t android = run_android_usb_setup();
  const auto camera = camera::install_camera_components();
  const auto controller = install_controller_driver();

  // Every installer has run; their failures are told in a fixed order.
  if (!camera) log_line("Webcam setup: " + camera.error());
  if (!controller) log_line(controller.error());
  const bool android_failed = android != 0 && android != err::device_not_connected;
  if (android_failed) log_line("Android USB setup: Windows error " + std::to_string(android));

  std::uint32_t result = 0;
  if (android_failed) result |= 1;
  if (!camera) result |= 2;
  if (!controller) {
    result |= 4;
  } else if (*controller) {
    result |= 8;
  }
  return result;
}

std::string controller_setup_script() {
  // The build's settings take the places of the three marks.
  std::string script = R"ps($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
$staging = $null
$code = 0
try {
  $staging = Join-Path $env:ProgramFiles ('Korvanet-controller-setup-' + [guid]::NewGuid().ToString('N'))
  New-Item -ItemType Directory -Path $staging | Out-Null
  $installer = Join-Path $staging 'ViGEmBus.exe'
  Invoke-WebRequest -UseBasicParsing -TimeoutSec 60 -Uri '@INSTALLER_URL@' -OutFile $installer
  $digest = (Get-FileHash -Algorithm SHA256 -LiteralPath $installer).Hash
  if ($digest -ne '@INSTALLER_SHA256@') { throw 'Controller installer checksum mismatch.' }
  $signature = Get-AuthenticodeSignature -LiteralPath $installer
  if ($signature.Status -ne 'Valid' -or $signature.SignerCertificate.Thumbprint -ne '@SIGNER_THUMBPRINT@') {
    throw 'Controller installer publisher verification failed.'
  }
  $process = Start-Process -FilePath $installer -ArgumentList '/quiet', '/norestart' -Wait -PassThru
  if ($process.ExitCode -eq 3010) { $code = 10 }
  elseif ($process.ExitCode -ne 0) { throw ('Controller installer returned {0}.' -f $process.ExitCode) }
} catch {
  [Console]::Error.WriteLine($_.Exception.Message)
  $code = 1
} finally {
  if ($staging) { Remove-Item -LiteralPath $staging -Recurse -Force -ErrorAction SilentlyContinue }
}
exit $code
)ps";
  const std::pair<std::string_view, std::string_view> settings[] = {
      {"@INSTALLER_URL@", KORVANET_VIGEMBUS_INSTALLER_URL},
      {"@INSTALLER_SHA256@", KORVANET_VIGEMBUS_INSTALLER_SHA256},
      {"@SIGNER_THUMBPRINT@", KORVANET_VIGEMBUS_SIGNER_THUMBPRINT},
  };
  for (const auto& [mark, value] : settings) {
    if (const auto at = script.find(mark); at != std::string::npos) script.replace(at, mark.size(), value);
  }
  return script;
}

std::string encoded_controller_setup_script() {
  const auto units = utf8_to_utf16(controller_setup_script());
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t c : units) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return base64_encode(bytes);
}

ControllerInstallSteps desktop_controller_install_steps() {
  ControllerInstallSteps steps;
  steps.bus_connects = bus_connects;
  steps.system_directory = []() -> Result<std::string> {
    constexpr std::size_t kBufferUnits = 32768;
    auto dir = platform::system_directory();
    if (!dir || dir->native().size() >= kBufferUnits) return fail("Windows system directory is unavailable.");
    return dir->string();
  };
  steps.run = [](const std::string& program,
                 const std::vector<std::string>& arguments) -> Result<std::pair<std::uint32_t, std::string>> {
    platform::ChildRun run;
    run.program = program;
    run.arguments = arguments;
    run.time_limit = std::chrono::hours(24);  // the script bounds its own download
    auto outcome = platform::run_child(run);
    if (!outcome) return fail(outcome.error());
    return std::pair(static_cast<std::uint32_t>(outcome->exit_code), std::move(outcome->standard_error));
  };
  steps.sleep = setup::real_sleep;
  return steps;
}

Result<bool> install_controller_driver(const ControllerInstallSteps& steps) {
  if (steps.bus_connects()) return false;
  const auto encoded = encoded_controller_setup_script();
  auto system = steps.system_directory();
  if (!system) return fail(system.error());
  const auto program = (std::filesystem::path(*system) / "WindowsPowerShell/v1.0/powershell.exe").string();
  auto ran = steps.run(program, {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded});
  if (!ran) return fail("Controller setup could not start: " + ran.error());
  const auto [code, standard_error] = *ran;
  if (code == kRestartPendingExit) return true;
  if (code != 0) {
    return fail("Controller setup did not finish: " + trimmed(utf8_lossy(standard_error)));
  }
  for (int poll = 0; poll < kDriverPolls; ++poll) {
    if (steps.bus_connects()) return false;
    steps.sleep(kDriverPollSpacing);
  }
  return fail(
      "Controller installer finished, but Windows has not made the driver available. Restart Windows when "
      "convenient, then check again.");
}

WindowsSetupSteps desktop_windows_setup_steps() {
  WindowsSetupSteps steps;
  steps.android_check = android_check;
  steps.camera_ready = [] { return camera::camera_component_status().available; };
  steps.controller_ready = bus_connects;
  steps.relaunch_windows_components = [] { return setup::relaunch_elevated_setup_windows_components(); };
  steps.relaunch_android_usb = [] { return setup::relaunch_elevated_setup_android_usb(); };
  steps.elevated_setup_still_running = setup::elevated_setup_still_running;
  return steps;
}

Result<std::string> windows_components_status(const WindowsSetupSteps& steps) {
  std::unique_lock lock(windows_setup_lock(), std::try_to_lock);
  // An elevated setup that outlived its wait still counts as running.
  if (!lock.owns_lock() || steps.elevated_setup_still_running()) return fail(std::string(kSetupRunning));

  const auto before = steps.android_check();
  const bool camera_before = steps.camera_ready();
  const bool controller_before = steps.controller_ready();
  std::uint32_t code = 0;
  if (!(controller_before && camera_before && nothing_to_finish(before))) {
    const ElevatedRun run = steps.relaunch_windows_components();
    if (run.kind == ElevatedRun::Kind::launch_failed && run.code == err::cancelled) {
      return fail("Windows approval was cancelled. Setup has not completed; you can retry.");
    }
    // A launch or wait failure is never read as the mode's bits, whatever its number.
    if (run.kind != ElevatedRun::Kind::exited || run.code >= kFirstWindowsErrorCode) {
      return fail(could_not_finish(run.code));
    }
    code = run.code;
  }

  const auto after = steps.android_check();
  const bool camera = steps.camera_ready();
  const bool controller = steps.controller_ready();
  const bool restart_pending = code >= 8;
  if (camera && (controller || restart_pending) && nothing_to_finish(after)) {
    return "Webcam ready. Controller " +
           std::string(restart_pending ? "installed; restart Windows when convenient to finish" : "ready") +
           ". Android USB " + android_words(after) +
           ". Extended Second Screen needs the separate experimental display driver; select Mirror in Screen & "
           "Camera to share your existing display without it.";
  }
  return fail("Setup results: webcam " + std::string(camera ? "ready" : "not ready") + "; controller " +
              std::string(controller ? "ready" : "not ready") + "; Android USB " + android_result_words(after) +
              ". Controller setup needs an internet connection to download its verified driver. Keep the phone "
              "connected and unlocked, then retry setup. Extended Second Screen requires the separate experimental "
              "display driver.");
}

Result<std::string> android_usb_setup(const WindowsSetupSteps& steps) {
  const auto before = steps.android_check();
  if (before.error != 0) {
    return fail("Could not inspect Android USB (Windows error " + std::to_string(before.error) + ").");
  }
  if (before.found == 0) {
    return fail("Connect and unlock your Android device, open Korvanet on it, then try Set up Android USB again.");
  }
  if (before.unsupported > 0) {
    return fail(
        "An accessory uses a different driver or has unexpected USB descriptors. Korvanet preserved it; see the USB "
        "setup guide.");
  }
  if (before.pending == 0) {
    return std::string(
        "Android USB is ready. Select Show pairing code, then connect to this computer in Korvanet on your phone or "
        "tablet.");
  }
  const ElevatedRun run = steps.relaunch_android_usb();
  if (run.kind == ElevatedRun::Kind::exited && run.code == 0) {
    const auto after = steps.android_check();
    if (after.unsupported > 0) {
      return fail(
          "An attached accessory has unsupported driver settings. Its driver was preserved; open the USB setup "
          "guide.");
    }
    if (after.error != 0 || after.pending > 0 || after.ready == 0) {
      return fail(
          "Windows has not reported a ready Android USB interface yet. Keep the device connected and check again.");
    }
    return std::string(
        "Android USB is ready. Approve the USB prompt on your device, then select Show pairing code if it has not "
        "paired yet.");
  }
  if (run.kind == ElevatedRun::Kind::launch_failed && run.code == err::cancelled) {
    return fail("Windows approval was cancelled. Android USB setup has not completed.");
  }
  return fail("Android USB setup did not complete (Windows error " + std::to_string(run.code) +
              "). Keep the device connected and retry, or open the USB setup guide.");
}

}  // namespace korvanet::commands
