#include "setup/readiness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "setup/checklist.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::setup {
namespace {

TEST(Readiness, TheFirewallAnswerIsTrimmedAndCaseBlind) {
  const std::pair<const char*, FirewallVerdict> cases[] = {
      {"READY\r\n", FirewallVerdict::ready},   {" missing ", FirewallVerdict::missing},
      {"Stale\n", FirewallVerdict::stale},     {"unknown\n", FirewallVerdict::unknown},
      {"ready now", FirewallVerdict::unknown}, {"", FirewallVerdict::unknown},
  };
  for (const auto& [output, verdict] : cases) EXPECT_EQ(firewall_verdict(output), verdict) << output;
}

TEST(Readiness, NetworkRowByAddressPackageAndVerdict) {
  const std::vector<std::string> lan = {"192.168.1.20", "10.0.0.2"};
  struct Case {
    std::vector<std::string> lan;
    bool packaged;
    FirewallVerdict verdict;
    std::string state;
    std::string start;
  };
  const Case cases[] = {
      {{}, true, FirewallVerdict::ready, "needsAction", "No usable LAN address is available."},
      {lan, true, FirewallVerdict::missing, "ready",
       "Microsoft Store private-network capability is present. This PC is available at 192.168.1.20; discovery"},
      {lan, false, FirewallVerdict::ready, "ready",
       "Windows Firewall allows this Korvanet executable. This PC is available at 192.168.1.20."},
      {lan, false, FirewallVerdict::missing, "needsAction", "The Korvanet local-subnet firewall rule is missing."},
      {lan, false, FirewallVerdict::stale, "needsAction", "Korvanet firewall rules exist, but"},
      {lan, false, FirewallVerdict::unknown, "needsAction",
       "This PC has LAN address 192.168.1.20, but Korvanet could not verify"},
  };
  for (const auto& c : cases) {
    const auto row = network_row(c.lan, c.packaged, c.verdict);
    EXPECT_EQ(row.state, c.state) << c.start;
    EXPECT_EQ(row.detail.rfind(c.start, 0), 0u) << row.detail;
  }
}

TEST(Readiness, UsbRowTakesTheFirstMatchingAndroidLineThenTheAppleText) {
  const std::string apple_ready = " Apple Devices USB support is ready.";
  const std::string apple_missing = " For iPhone and iPad USB, install Apple Devices from Microsoft Store.";
  struct Case {
    AndroidWinUsbReport android;
    bool apple;
    std::uint32_t ios;
    std::string state;
    std::string detail;
  };
  const Case cases[] = {
      {{1, 1, 1, 1, 31},
       true,
       0,
       "needsAction",
       "Android USB could not be checked (Windows error 31). Retry checks." + apple_ready},
      {{2, 1, 1, 1, 0},
       false,
       0,
       "needsAction",
       "An Android accessory uses another driver or unexpected descriptors. Its driver was preserved; open the USB "
       "setup guide." +
           apple_missing},
      {{1, 0, 1, 0, 0},
       false,
       2,
       "needsAction",
       "Your connected Android device needs USB setup. Select Set up Android USB and approve Windows; no separate "
       "driver download is needed." +
           apple_missing},
      {{1, 1, 0, 0, 0},
       true,
       0,
       "ready",
       "The connected Android USB accessory is ready. Select Show pairing code to pair a new phone or tablet." +
           apple_ready},
      {{},
       false,
       0,
       "pending",
       "Connect and unlock an Android device, open Korvanet on it, then select Set up Android USB if prompted." +
           apple_missing},
      {{},
       false,
       1,
       "ready",
       "Your iPhone or iPad is connected over USB. Android USB setup is only needed if you also connect an Android "
       "device."},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_row(c.android, c.apple, c.ios), (ReadinessRow{c.detail, c.state}));
}

TEST(Readiness, DriversRowJoinsTheControllerAndSensorSentences) {
  EXPECT_EQ(drivers_row(true, true),
            (ReadinessRow{"Controller driver ready. PawnIO sensor driver detected.", "ready"}));
  EXPECT_EQ(drivers_row(false, true),
            (ReadinessRow{"Controller driver missing. Select Finish Windows setup to install ViGEmBus automatically. "
                          "PawnIO sensor driver detected.",
                          "needsAction"}));
  EXPECT_EQ(drivers_row(true, false).detail,
            "Controller driver ready. PawnIO optional for low-level temperature sensors.");
}

// The children of this thread that still exist, zombies included.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

// Processes of the process group `group`, read from /proc.
int group_members(pid_t group) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") ++count;  // a zombie has died; its new parent reaps it
  }
  return count;
}

TEST(Readiness, AChildPastItsLimitIsKilledWithWhatItStartedAndReaped) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto timed_out = run_with_timeout(
      "/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; sleep 30 & sleep 30"}, {}, std::chrono::seconds(1));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "setup detection timed out");
  EXPECT_TRUE(children().empty());
  pid_t group = 0;
  std::ifstream(pid_file) >> group;
  ASSERT_GT(group, 0);
  // The background sleep got the kill too; its end is not waited for, so allow it a moment.
  for (int i = 0; i < 200 && group_members(group) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(group_members(group), 0);
  const auto quick = run_with_timeout("/bin/sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"}, {{"X", "1"}},
                                      std::chrono::seconds(2));
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->exit_code, 3u);
  EXPECT_EQ(quick->standard_output, "out");
  EXPECT_FALSE(run_with_timeout("/nonexistent/program", {}, {}, std::chrono::seconds(1)));
}

ChecklistProbes fixed_probes(bool packaged) {
  ChecklistProbes probes;
  auto& r = probes.readiness;
  r.lan_addresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
  r.packaged = [packaged] { return packaged; };
  r.firewall = [] { return FirewallVerdict::ready; };
  r.apple_service = [] { return false; };
  r.android = [] { return AndroidWinUsbReport{}; };
  r.ios_active_connections = [] { return 0u; };
  r.controller_bus = [] { return true; };
  r.sensor_driver = [] { return false; };
  probes.executable = [] { return std::optional<std::filesystem::path>("/opt/Korvanet/bin/korvanet"); };
  probes.camera_ready = [] { return false; };
  return probes;
}

TEST(Checklist, SevenRowsInOrderWithTheirRequiredFlags) {
  auto probes = fixed_probes(false);
  bool asked_firewall = false;
  probes.readiness.firewall = [&] {
    asked_firewall = true;
    return FirewallVerdict::ready;
  };
  const auto before = build_setup_checklist(false, probes);
  const auto json = server::to_json_value(before);
  EXPECT_EQ(json.at("developmentMode"), false);
  EXPECT_EQ(json.at("canStart"), true);
  std::vector<std::string> ids;
  std::vector<bool> required;
  for (const auto& check : before.checks) {
    ids.push_back(check.id);
    required.push_back(check.required);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"installation", "input", "network", "usb", "drivers", "webcam", "connections"}));
  EXPECT_EQ(required, (std::vector<bool>{true, true, false, false, false, false, true}));
  EXPECT_EQ(before.checks[0].detail,
            "Korvanet is running from /opt/Korvanet/bin. Keep portable builds in one stable folder so firewall rules "
            "remain valid.");
  EXPECT_EQ(before.checks[5].state, "needsAction");
  EXPECT_EQ(before.checks[6].state, "pending");
  EXPECT_TRUE(asked_firewall);

  asked_firewall = false;
  probes.readiness.packaged = [] { return true; };
  probes.camera_ready = [] { return true; };
  const auto after = build_setup_checklist(true, probes);
  EXPECT_FALSE(asked_firewall);  // a packaged process never asks the firewall
  EXPECT_EQ(after.checks[0].detail.rfind("Korvanet is running as an installed Microsoft Store package.", 0), 0u);
  EXPECT_EQ(after.checks[2].state, "ready");
  EXPECT_EQ(after.checks[5].state, "ready");
  EXPECT_EQ(after.checks[6].state, "ready");
}

TEST(Checklist, InstallationTextNamesTheExecutablesFolder) {
  EXPECT_NE(installation_detail(false, std::filesystem::path("/srv/K\xffv/app")).find("/srv/K\xEF\xBF\xBDv"),
            std::string::npos);
  EXPECT_EQ(installation_detail(false, std::nullopt),
            "Korvanet is running from the current Windows app location. Keep portable builds in one stable folder so "
            "firewall rules remain valid.");
  EXPECT_EQ(installation_detail(false, std::filesystem::path("app.exe")),
            installation_detail(false, std::nullopt));  // no folder
  EXPECT_EQ(installation_detail(true, std::filesystem::path("/anywhere/app")).rfind("Korvanet is running as", 0), 0u);
}

}  // namespace
}  // namespace korvanet::setup
