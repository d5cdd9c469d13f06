// Whole-machine figures: processor time, physical memory, interface byte counters, temperature
// components and the first battery. Every figure is read fresh from the system on each call; the
// caller keeps what it needs from one call to the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvanet::platform {

// Cumulative processor time of all processors since boot, in the system's own ticks.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle, waiting for I/O included
  std::uint64_t total = 0;  // every state
};

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Cumulative byte totals of one network interface.
struct InterfaceCounters {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};

struct TemperatureComponent {
  std::string label;        // the sensor's name as the system reports it
  float celsius = 0;        // NaN when the last reading failed
  std::string source = {};  // where the back end reads it again; opaque to callers
};

// Power-state flags of a battery, as the battery status reports them.
enum BatteryPowerState : unsigned {
  battery_power_online = 1,  // external power is connected
  battery_discharging = 2,
  battery_charging = 4,
  battery_critical = 8,
};

struct BatteryReading {
  double remaining_capacity = 0;
  double full_charged_capacity = 0;
  unsigned power_state = 0;  // BatteryPowerState flags
};

// Where the back end reads from. The defaults are the live system; tests point them at fixture
// trees laid out like it.
struct SystemInfoRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

class SystemInformation {
 public:
  virtual ~SystemInformation() = default;
  virtual Result<CpuTimes> cpu_times() = 0;
  virtual Result<MemoryFigures> memory() = 0;
  virtual Result<std::vector<InterfaceCounters>> interface_counters() = 0;
  // Every temperature sensor, read now.
  virtual std::vector<TemperatureComponent> temperature_components() = 0;
  // Reads each listed component again, in place; a reading that fails becomes NaN.
  virtual void refresh_temperatures(std::vector<TemperatureComponent>& components) = 0;
  // The first battery of the system's battery list; none when there is none or it cannot be read.
  virtual std::optional<BatteryReading> first_battery() = 0;
};

std::unique_ptr<SystemInformation> open_system_information(SystemInfoRoots roots = {});

}  // namespace korvanet::platform
