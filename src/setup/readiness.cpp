#include "setup/readiness.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/text.hpp"
#include "hub/endpoints.hpp"
#include "platform/child_process.hpp"
#include "platform/controller_bus.hpp"
#include "platform/environment.hpp"
#include "platform/launch.hpp"

namespace korvanet::setup {

namespace {

constexpr std::chrono::seconds kFirewallLimit{5};
constexpr std::chrono::seconds kSensorQueryLimit{2};
constexpr std::chrono::milliseconds kAppleConnectLimit{180};
constexpr std::uint16_t kAppleServicePort = 27015;

constexpr std::string_view kFirewallScript = R"ps1($ErrorActionPreference = 'Stop'
$expected = [System.IO.Path]::GetFullPath($env:KORVANET_PREFLIGHT_EXE)
$rules = @{}
foreach ($name in @('Korvanet Companion', [System.IO.Path]::GetFileName($expected), 'Korvanet')) {
  foreach ($rule in @(Get-NetFirewallRule -DisplayName $name -ErrorAction SilentlyContinue)) { $rules[$rule.Name] = $rule }
}
$profiles = @(Get-NetConnectionProfile | ForEach-Object {
  $category = [string]$_.NetworkCategory
  if ($category -eq 'DomainAuthenticated') { 'Domain' } else { $category }
} | Select-Object -Unique)
if ($profiles.Count -eq 0) { 'unknown'; exit 0 }
function Test-Port([int]$number, $values) {
  foreach ($value in @($values)) {
    foreach ($part in ([string]$value).Split(',')) {
      $part = $part.Trim()
      if ($part -eq 'Any') { return $true }
      if ($part -match '^\d+$' -and [int]$part -eq $number) { return $true }
      if ($part -match '^(\d+)-(\d+)$' -and [int]$Matches[1] -le $number -and $number -le [int]$Matches[2]) { return $true }
    }
  }
  return $false
}
$ruleExists = $rules.Count -gt 0
$tcp = @{}
$udp = @{}
foreach ($rule in $rules.Values) {
  if ([string]$rule.Enabled -ne 'True' -or [string]$rule.Direction -ne 'Inbound' -or [string]$rule.Action -ne 'Allow') { continue }
  $ruleProfiles = @(([string]$rule.Profile).Split(',') | ForEach-Object { $_.Trim() })
  $programs = @($rule | Get-NetFirewallApplicationFilter | ForEach-Object { $_.Program })
  if (-not ($programs | Where-Object { $_ -and [string]::Equals([Environment]::ExpandEnvironmentVariables($_), $expected, [StringComparison]::OrdinalIgnoreCase) })) { continue }
  $ports = $rule | Get-NetFirewallPortFilter
  $protocol = ([string]$ports.Protocol).ToUpperInvariant()
  foreach ($profile in $profiles) {
    if (-not ($ruleProfiles -contains 'Any' -or $ruleProfiles -contains $profile)) { continue }
    foreach ($port in 4177, 4180) {
      if (@('ANY', '256', 'TCP', '6') -contains $protocol -and (Test-Port $port $ports.LocalPort)) { $tcp["$profile/$port"] = $true }
    }
    foreach ($port in 4178, 4179, 4181, 5353) {
      if (@('ANY', '256', 'UDP', '17') -contains $protocol -and (Test-Port $port $ports.LocalPort)) { $udp["$profile/$port"] = $true }
    }
  }
}
if ($tcp.Count -eq 2 * $profiles.Count -and $udp.Count -eq 4 * $profiles.Count) { 'ready' } elseif ($ruleExists) { 'stale' } else { 'missing' }
)ps1";

std::string trim_ascii_white(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

FirewallVerdict probe_firewall() {
  const auto exe = platform::executable_path();
  if (!exe) return FirewallVerdict::unknown;
  auto program = platform::locate_program("powershell.exe");
  if (!program) return FirewallVerdict::unknown;
  auto run = run_with_timeout(*program,
                              {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                               std::string(kFirewallScript)},
                              {{"KORVANET_PREFLIGHT_EXE", exe->string()}}, kFirewallLimit);
  if (!run || run->exit_code != 0) return FirewallVerdict::unknown;
  return firewall_verdict(run->standard_output);
}

bool probe_apple_service() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::steady_timer timer(io, kAppleConnectLimit);
  bool connected = false;
  socket.async_connect({asio::ip::address_v4::loopback(), kAppleServicePort}, [&](const boost::system::error_code& ec) {
    connected = !ec;
    timer.cancel();
  });
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) socket.close();  // the limit passed first
  });
  io.run();
  return connected;
}

bool probe_controller_bus() {
  auto bus = platform::controller_bus();
  return bus && bus->connect().has_value();  // the connection closes as it goes out of scope
}

bool probe_sensor_driver() {
  auto program = platform::locate_program("sc.exe");
  if (!program) return false;
  auto run = run_with_timeout(*program, {"query", "PawnIO"}, {}, kSensorQueryLimit);
  return run && run->exit_code == 0;
}

}  // namespace

std::string_view firewall_script() { return kFirewallScript; }

Result<CapturedOutput> run_with_timeout(const std::filesystem::path& program, std::vector<std::string> arguments,
                                        std::vector<std::pair<std::string, std::string>> environment,
                                        std::chrono::seconds limit) {
  platform::ChildRun run;
  run.program = program;
  run.arguments = std::move(arguments);
  run.environment = std::move(environment);
  run.time_limit = limit;
  auto outcome = platform::run_child(run);
  if (!outcome) return fail(outcome.error());
  if (outcome->timed_out) return fail(std::string(kSetupDetectionTimedOut));
  return CapturedOutput{static_cast<std::uint32_t>(outcome->exit_code), std::move(outcome->standard_output)};
}

FirewallVerdict firewall_verdict(const std::string& output) {
  const std::string verdict = ascii_lower(trim_ascii_white(utf8_lossy(output)));
  if (verdict == "ready") return FirewallVerdict::ready;
  if (verdict == "missing") return FirewallVerdict::missing;
  if (verdict == "stale") return FirewallVerdict::stale;
  return FirewallVerdict::unknown;
}

ReadinessRow network_row(const std::vector<std::string>& lan_addresses, bool packaged, FirewallVerdict verdict) {
  if (lan_addresses.empty()) {
    return {
        "No usable LAN address is available. Connect this PC to Wi-Fi or Ethernet, then retry the checks. USB "
        "can still be used when its device driver is ready.",
        "needsAction"};
  }
  const std::string& address = lan_addresses.front();
  if (packaged) {
    return {"Microsoft Store private-network capability is present. This PC is available at " + address +
                "; discovery starts after setup.",
            "ready"};
  }
  switch (verdict) {
    case FirewallVerdict::ready:
      return {"Windows Firewall allows this Korvanet executable. This PC is available at " + address + ".", "ready"};
    case FirewallVerdict::missing:
      return {
          "The Korvanet local-subnet firewall rule is missing. Re-run the Korvanet Setup installer or allow "
          "Korvanet on Private networks in Windows Security.",
          "needsAction"};
    case FirewallVerdict::stale:
      return {
          "Korvanet firewall rules exist, but they do not fully allow the current executable over both TCP and "
          "UDP. Re-run Korvanet Setup to repair them.",
          "needsAction"};
    case FirewallVerdict::unknown:
      break;
  }
  return {"This PC has LAN address " + address +
              ", but Korvanet could not verify its Windows Firewall rule. Check that Korvanet is allowed on Private "
              "networks.",
          "needsAction"};
}

ReadinessRow usb_row(const AndroidWinUsbReport& android, bool apple_service_reachable, std::uint32_t ios_active) {
  ReadinessRow row;
  if (android.error != 0) {
    row = {"Android USB could not be checked (Windows error " + std::to_string(android.error) + "). Retry checks.",
           "needsAction"};
  } else if (android.unsupported > 0) {
    row = {
        "An Android accessory uses another driver or unexpected descriptors. Its driver was preserved; open the "
        "USB setup guide.",
        "needsAction"};
  } else if (android.pending > 0) {
    row = {
        "Your connected Android device needs USB setup. Select Set up Android USB and approve Windows; no "
        "separate driver download is needed.",
        "needsAction"};
  } else if (android.ready > 0) {
    row = {"The connected Android USB accessory is ready. Select Show pairing code to pair a new phone or tablet.",
           "ready"};
  } else {
    row = {"Connect and unlock an Android device, open Korvanet on it, then select Set up Android USB if prompted.",
           "pending"};
  }
  row.detail += apple_service_reachable ? " Apple Devices USB support is ready."
                                        : " For iPhone and iPad USB, install Apple Devices from Microsoft Store.";
  if (row.state == "pending" && ios_active > 0) {
    row = {
        "Your iPhone or iPad is connected over USB. Android USB setup is only needed if you also connect an "
        "Android device.",
        "ready"};
  }
  return row;
}

ReadinessRow drivers_row(bool controller_bus_ready, bool sensor_driver_present) {
  const std::string controller = controller_bus_ready
                                     ? "Controller driver ready"
                                     : "Controller driver missing. Select Finish Windows setup to install ViGEmBus "
                                       "automatically";
  const std::string sensor =
      sensor_driver_present ? "PawnIO sensor driver detected" : "PawnIO optional for low-level temperature sensors";
  return {controller + ". " + sensor + ".", controller_bus_ready ? "ready" : "needsAction"};
}

ReadinessProbes desktop_readiness_probes(std::function<std::uint32_t()> ios_active_connections) {
  ReadinessProbes probes;
  probes.lan_addresses = [] { return server::lan_addresses(); };
  probes.packaged = [] { return platform::has_package_identity(); };
  probes.firewall = probe_firewall;
  probes.apple_service = probe_apple_service;
  probes.android = [] {
    AndroidWinUsbReport report;
    setup_android_winusb(WinUsbMode::check, report);
    return report;
  };
  probes.ios_active_connections = std::move(ios_active_connections);
  probes.controller_bus = probe_controller_bus;
  probes.sensor_driver = probe_sensor_driver;
  return probes;
}

WindowsReadiness inspect_windows_readiness(const ReadinessProbes& probes) {
  const auto lan = probes.lan_addresses();
  const bool packaged = probes.packaged();
  const FirewallVerdict verdict = packaged ? FirewallVerdict::unknown : probes.firewall();
  WindowsReadiness readiness;
  readiness.network = network_row(lan, packaged, verdict);
  const bool apple = probes.apple_service();
  const auto android = probes.android();
  readiness.usb = usb_row(android, apple, probes.ios_active_connections ? probes.ios_active_connections() : 0);
  readiness.drivers = drivers_row(probes.controller_bus(), probes.sensor_driver());
  return readiness;
}

}  // namespace korvanet::setup
