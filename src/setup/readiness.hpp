// The readiness probes behind three rows of the setup checklist: network and firewall, USB device
// support and the optional feature drivers. No probe failure propagates: each becomes row text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "setup/android_winusb.hpp"

namespace korvanet::setup {

struct ReadinessRow {
  std::string detail;
  std::string state;  // "ready", "needsAction" or "pending"
  bool operator==(const ReadinessRow&) const = default;
};

struct WindowsReadiness {
  ReadinessRow network;
  ReadinessRow usb;
  ReadinessRow drivers;
};

enum class FirewallVerdict { ready, missing, stale, unknown };

struct CapturedOutput {
  std::uint32_t exit_code = 0;
  std::string standard_output;
};

inline constexpr std::string_view kSetupDetectionTimedOut = "setup detection timed out";

// Runs `program` with its standard output captured and its standard error discarded; kills it (and
// what it started) once `limit` has passed: "setup detection timed out".
Result<CapturedOutput> run_with_timeout(const std::filesystem::path& program, std::vector<std::string> arguments,
                                        std::vector<std::pair<std::string, std::string>> environment,
                                        std::chrono::seconds limit);

// The firewall script's answer: trimmed, lower-cased "ready", "missing" or "stale"; anything else
// is unknown.
FirewallVerdict firewall_verdict(const std::string& output);

ReadinessRow network_row(const std::vector<std::string>& lan_addresses, bool packaged, FirewallVerdict verdict);
ReadinessRow usb_row(const AndroidWinUsbReport& android, bool apple_service_reachable, std::uint32_t ios_active);
ReadinessRow drivers_row(bool controller_bus_ready, bool sensor_driver_present);

// What the probes ask of the desktop; each may block.
struct ReadinessProbes {
  std::function<std::vector<std::string>()> lan_addresses;
  std::function<bool()> packaged;
  std::function<FirewallVerdict()> firewall;  // only asked when not packaged
  std::function<bool()> apple_service;        // 127.0.0.1:27015 within 180 ms
  std::function<AndroidWinUsbReport()> android;
  std::function<std::uint32_t()> ios_active_connections;
  std::function<bool()> controller_bus;
  std::function<bool()> sensor_driver;
};

// The desktop's own probes; the cable count comes from `ios_active_connections`.
ReadinessProbes desktop_readiness_probes(std::function<std::uint32_t()> ios_active_connections);

WindowsReadiness inspect_windows_readiness(const ReadinessProbes& probes);

// The firewall check script, as passed to "-Command".
std::string_view firewall_script();

}  // namespace korvanet::setup
