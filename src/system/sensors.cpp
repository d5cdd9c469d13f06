#include "system/sensors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "platform/launch.hpp"

namespace korvanet::system {

namespace fs = std::filesystem;

namespace {

void take_highest(std::optional<float>& best, float value) {
  if (!best || value > *best) best = value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::optional<float> parse_script_celsius(std::string_view text) {
  float value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  if (value < kLowestScriptCelsius || value > kHighestScriptCelsius) return std::nullopt;
  return value;
}

}  // namespace

TemperatureReadings classify_components(std::span<const platform::TemperatureComponent> components) {
  TemperatureReadings readings;
  for (const auto& component : components) {
    if (!std::isfinite(component.celsius)) continue;
    const std::string label = ascii_lower(component.label);
    const auto has = [&](const char* word) { return label.find(word) != std::string::npos; };
    if (has("cpu") || has("package") || has("die")) take_highest(readings.cpu, component.celsius);
    if (has("gpu") || has("graphics")) take_highest(readings.gpu, component.celsius);
  }
  return readings;
}

TemperatureReadings parse_sensor_script_output(std::string_view output) {
  TemperatureReadings readings;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    std::string_view line = trim(output.substr(0, newline));
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const auto value = parse_script_celsius(line.substr(equals + 1));
    if (!value) continue;
    if (key == "cpu") readings.cpu = value;
    if (key == "gpu") readings.gpu = value;
  }
  return readings;
}

bool sensor_script_due(const ScriptCache& cache, SteadyTime now) {
  if (!cache.last_run_end) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *cache.last_run_end) >= kSensorScriptInterval;
}

std::optional<fs::path> find_sensor_library(const std::optional<std::string>& configured,
                                            const std::optional<fs::path>& executable_dir) {
  std::error_code ec;
  if (configured && !configured->empty() && fs::is_regular_file(*configured, ec)) return fs::path(*configured);
  if (!executable_dir) return std::nullopt;
  for (const char* name : {"LibreHardwareMonitorLib-x64.dll", "resources/windows/LibreHardwareMonitorLib-x64.dll",
                           "LibreHardwareMonitorLib.dll", "resources/LibreHardwareMonitorLib.dll",
                           "resources/windows/LibreHardwareMonitorLib.dll"}) {
    const fs::path candidate = *executable_dir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::string_view sensor_script_text() {
  static constexpr std::string_view text =
#include "system/sensor_script.ps1.inc"
      ;
  return text;
}

SensorScriptRunner default_sensor_script_runner() {
  return [](const std::optional<fs::path>& library) -> std::optional<ScriptRunOutcome> {
    auto program = platform::locate_program("powershell.exe");
    if (!program) return std::nullopt;
    platform::ChildRun run;
    run.program = *program;
    run.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(sensor_script_text())};
    if (library) run.environment.emplace_back("KORVANET_LHM_PATH", library->string());
    run.time_limit = kSensorScriptTimeLimit;
    auto outcome = platform::run_child(run);
    if (!outcome || outcome->timed_out) return std::nullopt;
    return ScriptRunOutcome{outcome->exit_code, std::move(outcome->standard_output)};
  };
}

void refresh_script_cache(ScriptCache& cache, const SensorScriptRunner& run, SteadyTime now,
                          const std::function<SteadyTime()>& clock) {
  if (!sensor_script_due(cache, now)) return;
  const auto library = find_sensor_library(platform::env_var("KORVANET_LHM_PATH"), platform::executable_dir());
  const auto outcome = run(library);
  cache.values =
      outcome && outcome->exit_code == 0 ? parse_sensor_script_output(outcome->standard_output) : TemperatureReadings{};
  cache.last_run_end = clock();
}

std::optional<BatteryFields> battery_fields(const std::optional<platform::BatteryReading>& battery) {
  if (!battery) return std::nullopt;
  double charge =
      battery->full_charged_capacity > 0 ? battery->remaining_capacity / battery->full_charged_capacity : 0.0;
  if (!std::isfinite(charge)) charge = 0.0;
  charge = std::clamp(charge, 0.0, 1.0);
  const float percent = std::clamp(static_cast<float>(charge * 100.0), 0.0f, 100.0f);
  const unsigned flags = battery->power_state;
  // Charging, else empty (critical), else discharging, else full (on line), else unknown.
  const bool on_power = (flags & platform::battery_charging) != 0 ||
                        ((flags & platform::battery_critical) == 0 && (flags & platform::battery_discharging) == 0 &&
                         (flags & platform::battery_power_online) != 0);
  return BatteryFields{percent, on_power, on_power ? "AC Power" : "Battery"};
}

}  // namespace korvanet::system
