// Temperatures, battery and power source of one sample: the system's temperature components, the
// sensor script (at most once every 8 seconds, its values cached between runs) and the first
// battery. Every value is optional; what cannot be read is left out.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/system_info.hpp"

namespace korvanet::system {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kSensorScriptInterval{8};
// A script that has not ended by then is killed with everything it started, and counts as failed.
inline constexpr std::chrono::milliseconds kSensorScriptTimeLimit{4000};
// Script values outside 1..130 degrees are not temperatures.
inline constexpr float kLowestScriptCelsius = 1.0f;
inline constexpr float kHighestScriptCelsius = 130.0f;

struct TemperatureReadings {
  std::optional<float> cpu;
  std::optional<float> gpu;
};

// The highest finite temperature among the CPU candidates (label with "cpu", "package" or "die")
// and among the GPU candidates ("gpu" or "graphics"); a label may be both.
TemperatureReadings classify_components(std::span<const platform::TemperatureComponent> components);

// The "cpu=" and "gpu=" lines of the script's output; a later line overrides an earlier one.
TemperatureReadings parse_sensor_script_output(std::string_view output);

struct ScriptCache {
  TemperatureReadings values;
  std::optional<SteadyTime> last_run_end;
};

// Never ran, or at least 8 whole seconds since the last run ended.
bool sensor_script_due(const ScriptCache& cache, SteadyTime now);

// How one script run ended: none when it could not be started or was killed at its limit.
struct ScriptRunOutcome {
  int exit_code = -1;
  std::string standard_output;
};
using SensorScriptRunner =
    std::function<std::optional<ScriptRunOutcome>(const std::optional<std::filesystem::path>& library)>;

// The hardware-monitor library for the script: KORVANET_LHM_PATH when it names a file, else the
// first existing of the known names beside the executable.
std::optional<std::filesystem::path> find_sensor_library(const std::optional<std::string>& configured,
                                                         const std::optional<std::filesystem::path>& executable_dir);

// Runs the script through "powershell.exe" as the program locator finds it, within the time limit.
SensorScriptRunner default_sensor_script_runner();
// The script's text (it prints "cpu=<value>" and "gpu=<value>" lines).
std::string_view sensor_script_text();

// Runs the script when it is due and stores its values (absent after a failed run) and the end
// of the run in the cache.
void refresh_script_cache(ScriptCache& cache, const SensorScriptRunner& run, SteadyTime now,
                          const std::function<SteadyTime()>& clock);

struct BatteryFields {
  float percent = 0;
  bool is_charging = false;
  std::string power_source;  // "AC Power" or "Battery"
};

std::optional<BatteryFields> battery_fields(const std::optional<platform::BatteryReading>& battery);

}  // namespace korvanet::system
