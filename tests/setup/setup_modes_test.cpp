#include "commands/setup_modes.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace korvanet::commands {
namespace {

using setup::AndroidWinUsbReport;
using setup::ElevatedRun;
using Kind = ElevatedRun::Kind;

constexpr const char* kWaitingPhone = "waiting for a connected phone; connect, unlock and pair";

TEST(SetupModes, AndroidSetupCodeReadsTheReportInOrder) {
  const std::pair<AndroidWinUsbReport, std::uint32_t> cases[] = {
      {{0, 0, 0, 0, 0}, 1167}, {{1, 1, 0, 0, 0}, 0},   {{2, 1, 1, 0, 0}, 21},
      {{2, 0, 1, 1, 0}, 50},   {{1, 0, 1, 1, 31}, 31}, {{1, 0, 0, 0, 0}, 0},
  };
  for (const auto& [report, code] : cases) EXPECT_EQ(android_setup_code(report), code);
}

struct Desktop {
  AndroidWinUsbReport before, after;
  bool camera_before = true, camera_after = true;
  bool controller_before = true, controller_after = true;
  ElevatedRun run{Kind::exited, 0};
  int relaunches = 0;
  int checks = 0;

  WindowsSetupSteps steps() {
    WindowsSetupSteps s;
    s.android_check = [this] { return checks++ == 0 ? before : after; };
    s.camera_ready = [this] { return checks <= 1 ? camera_before : camera_after; };
    s.controller_ready = [this] { return checks <= 1 ? controller_before : controller_after; };
    s.relaunch_windows_components = [this] {
      ++relaunches;
      return run;
    };
    s.relaunch_android_usb = s.relaunch_windows_components;
    s.elevated_setup_still_running = [] { return false; };
    return s;
  }
};

TEST(SetupModes, WindowsComponentsStatusSentences) {
  struct Case {
    const char* name;
    Desktop desktop;
    int relaunches;
    Result<std::string> answer;
  };
  Desktop ready;
  Desktop restart;
  restart.controller_before = false;
  restart.controller_after = false;
  restart.run = {Kind::exited, 8};
  restart.after = {1, 1, 0, 0, 0};
  Desktop controller_missing;
  controller_missing.controller_before = controller_missing.controller_after = false;
  controller_missing.run = {Kind::exited, 4};
  Desktop declined;
  declined.camera_before = false;
  declined.run = {Kind::launch_failed, 1223};
  Desktop small_launch_error;  // a launch error below 12 is not the mode's bit set
  small_launch_error.camera_before = false;
  small_launch_error.run = {Kind::launch_failed, 2};
  Desktop timed_out;
  timed_out.before = {1, 0, 1, 0, 0};
  timed_out.run = {Kind::timed_out, 1460};
  Desktop unsupported;
  unsupported.before = unsupported.after = {1, 0, 0, 1, 0};
  Desktop pending;
  pending.before = pending.after = {1, 0, 1, 0, 0};
  pending.run = {Kind::exited, 1};

  const std::string could_not = "Windows could not finish USB, webcam and controller setup (error ";
  const std::string tail =
      "). If you installed Korvanet from the Store, download and run the regular Korvanet Setup from our website to "
      "prepare these features. Your other controls remain available.";
  const std::string results_tail =
      ". Controller setup needs an internet connection to download its verified driver. Keep the phone connected and "
      "unlocked, then retry setup. Extended Second Screen requires the separate experimental display driver.";
  const std::string ok_tail =
      ". Extended Second Screen needs the separate experimental display driver; select Mirror in Screen & Camera to "
      "share your existing display without it.";
  const Case cases[] = {
      {"all ready", ready, 0, "Webcam ready. Controller ready. Android USB " + std::string(kWaitingPhone) + ok_tail},
      {"restart pending", restart, 1,
       "Webcam ready. Controller installed; restart Windows when convenient to finish. Android USB ready" + ok_tail},
      {"controller missing", controller_missing, 1,
       fail("Setup results: webcam ready; controller not ready; Android USB waiting for a connected phone" +
            results_tail)},
      {"declined", declined, 1, fail("Windows approval was cancelled. Setup has not completed; you can retry.")},
      {"small launch error", small_launch_error, 1, fail(could_not + "2" + tail)},
      {"timed out", timed_out, 1, fail(could_not + "1460" + tail)},
      {"unsupported", unsupported, 1,
       fail("Setup results: webcam ready; controller ready; Android USB has an unsupported accessory; its driver was "
            "preserved" +
            results_tail)},
      {"pending", pending, 1,
       fail("Setup results: webcam ready; controller ready; Android USB not ready" + results_tail)},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windows_components_status(c.desktop.steps()), c.answer);
    EXPECT_EQ(c.desktop.relaunches, c.relaunches);
  }
}

TEST(SetupModes, ASecondWindowsSetupIsRefusedWhileOneRuns) {
  std::promise<void> entered;
  std::promise<void> finish;
  Desktop desktop;
  desktop.camera_before = false;
  auto first_steps = desktop.steps();
  first_steps.relaunch_windows_components = [&] {
    entered.set_value();
    finish.get_future().wait();
    return ElevatedRun{Kind::exited, 0};
  };
  auto first = std::async(std::launch::async, [&] { return windows_components_status(first_steps); });
  entered.get_future().wait();
  Desktop other;
  const Result<std::string> refused = fail(std::string("Windows setup is already running. Wait for it to finish."));
  EXPECT_EQ(windows_components_status(other.steps()), refused);
  finish.set_value();
  EXPECT_TRUE(first.get().has_value());

  // An elevated setup that outlived its wait still holds it.
  auto still_running = other.steps();
  still_running.elevated_setup_still_running = [] { return true; };
  EXPECT_EQ(windows_components_status(still_running), refused);
  EXPECT_EQ(other.checks, 0);
}

TEST(SetupModes, AndroidUsbSetupSentences) {
  struct Case {
    AndroidWinUsbReport before, after;
    ElevatedRun run;
    int relaunches;
    Result<std::string> answer;
  };
  const AndroidWinUsbReport pending{1, 0, 1, 0, 0};
  const Case cases[] = {
      {{0, 0, 0, 0, 31}, {}, {}, 0, fail(std::string("Could not inspect Android USB (Windows error 31)."))},
      {{},
       {},
       {},
       0,
       fail(std::string(
           "Connect and unlock your Android device, open Korvanet on it, then try Set up Android USB again."))},
      {{1, 0, 0, 1, 0},
       {},
       {},
       0,
       fail(std::string("An accessory uses a different driver or has unexpected USB descriptors. Korvanet preserved "
                        "it; see the USB setup guide."))},
      {{1, 1, 0, 0, 0},
       {},
       {},
       0,
       std::string("Android USB is ready. Select Show pairing code, then connect to this computer in Korvanet on your "
                   "phone or tablet.")},
      {pending,
       {1, 1, 0, 0, 0},
       {Kind::exited, 0},
       1,
       std::string("Android USB is ready. Approve the USB prompt on your device, then select Show pairing code if it "
                   "has not paired yet.")},
      {pending,
       {1, 0, 0, 1, 0},
       {Kind::exited, 0},
       1,
       fail(std::string("An attached accessory has unsupported driver settings. Its driver was preserved; open the "
                        "USB setup guide."))},
      {pending,
       {1, 0, 1, 0, 0},
       {Kind::exited, 0},
       1,
       fail(std::string("Windows has not reported a ready Android USB interface yet. Keep the device connected and "
                        "check again."))},
      {pending,
       {},
       {Kind::launch_failed, 1223},
       1,
       fail(std::string("Windows approval was cancelled. Android USB setup has not completed."))},
      {pending,
       {},
       {Kind::exited, 21},
       1,
       fail(std::string("Android USB setup did not complete (Windows error 21). Keep the device connected and retry, "
                        "or open the USB setup guide."))},
  };
  for (const auto& c : cases) {
    Desktop desktop;
    desktop.before = c.before;
    desktop.after = c.after;
    desktop.run = c.run;
    EXPECT_EQ(android_usb_setup(desktop.steps()), c.answer);
    EXPECT_EQ(desktop.relaunches, c.relaunches);
  }
}

struct Installer {
  int bus_ready_after = 0;  // connects from this many attempts on; 0: never
  int attempts = 0;
  Result<std::pair<std::uint32_t, std::string>> outcome = std::pair(0u, std::string());
  std::vector<std::string> program_and_args;
  int sleeps = 0;

  ControllerInstallSteps steps() {
    ControllerInstallSteps s;
    s.bus_connects = [this] { return bus_ready_after != 0 && ++attempts >= bus_ready_after; };
    s.system_directory = [] { return Result<std::string>("C:/Windows/System32"); };
    s.run = [this](const std::string& program, const std::vector<std::string>& args) {
      program_and_args = {program};
      program_and_args.insert(program_and_args.end(), args.begin(), args.end());
      return outcome;
    };
    s.sleep = [this](auto) { ++sleeps; };
    return s;
  }
};

TEST(SetupModes, ControllerDriverInstall) {
  Installer present;
  present.bus_ready_after = 1;
  EXPECT_EQ(install_controller_driver(present.steps()), false);
  EXPECT_TRUE(present.program_and_args.empty());

  Installer restart;
  restart.outcome = std::pair(10u, std::string());
  EXPECT_EQ(install_controller_driver(restart.steps()), true);
  ASSERT_EQ(restart.program_and_args.size(), 6u);
  EXPECT_EQ(restart.program_and_args[0], "C:/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(std::vector(restart.program_and_args.begin() + 1, restart.program_and_args.end() - 1),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  auto decoded = base64_decode(restart.program_and_args.back());
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size() % 2, 0u);
  std::u16string units;
  for (std::size_t i = 0; i < decoded->size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*decoded)[i]) |
                                          (static_cast<unsigned char>((*decoded)[i + 1]) << 8)));
  }
  EXPECT_EQ(utf16_to_utf8(units), controller_setup_script());

  Installer refused;
  refused.outcome = std::pair(1u, std::string("\r\nController installer checksum mismatch.\r\n"));
  EXPECT_EQ(
      install_controller_driver(refused.steps()),
      Result<bool>(fail(std::string("Controller setup did not finish: Controller installer checksum mismatch."))));

  Installer unstartable;
  unstartable.outcome = fail(std::string("Access is denied. (os error 5)"));
  EXPECT_EQ(install_controller_driver(unstartable.steps()),
            Result<bool>(fail(std::string("Controller setup could not start: Access is denied. (os error 5)"))));

  Installer late;
  late.bus_ready_after = 4;  // the check before the install, then the third poll
  EXPECT_EQ(install_controller_driver(late.steps()), false);
  EXPECT_EQ(late.sleeps, 2);

  Installer never;
  EXPECT_EQ(install_controller_driver(never.steps()),
            Result<bool>(fail(std::string("Controller installer finished, but Windows has not made the driver "
                                          "available. Restart Windows when convenient, then check again."))));
  EXPECT_EQ(never.sleeps, 20);

  Installer no_system;
  auto steps = no_system.steps();
  steps.system_directory = [] {
    return Result<std::string>(fail(std::string("Windows system directory is unavailable.")));
  };
  EXPECT_EQ(install_controller_driver(steps),
            Result<bool>(fail(std::string("Windows system directory is unavailable."))));
}

TEST(SetupModes, TheControllerScriptVerifiesBeforeItRuns) {
  const auto script = controller_setup_script();
  const auto at = [&](std::string_view text) { return script.find(text); };
  ASSERT_NE(at("Get-FileHash"), std::string::npos);
  EXPECT_LT(at("Get-FileHash"), at("Get-AuthenticodeSignature"));
  EXPECT_LT(at("Get-AuthenticodeSignature"), at("Start-Process"));
  EXPECT_NE(at("'/quiet', '/norestart'"), std::string::npos);
  EXPECT_NE(at("Korvanet-controller-setup-"), std::string::npos);
  EXPECT_NE(at("-TimeoutSec 60"), std::string::npos);
  EXPECT_NE(at("finally"), std::string::npos);
  // Every build setting took its place.
  EXPECT_EQ(at("@"), std::string::npos);
  EXPECT_NE(at("-Uri 'https://"), std::string::npos);
}

}  // namespace
}  // namespace korvanet::commands
