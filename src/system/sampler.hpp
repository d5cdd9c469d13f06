// One statistics sample: CPU, memory, network rates, temperatures and battery. A sampler carries
// what a sample needs of the previous one; it is used by one thread at a time (it moves into each
// sampling job and back) and blocks, so it runs only on the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "platform/system_info.hpp"
#include "system/network_traffic.hpp"
#include "system/sensors.hpp"
#include "system/system_state.hpp"

namespace korvanet::system {

struct SamplerSources {
  std::shared_ptr<platform::SystemInformation> info;
  SensorScriptRunner run_script;
  std::function<SteadyTime()> clock;
};

// The live system, the sensor script through "powershell.exe", the steady clock.
SamplerSources default_sampler_sources();

class SystemSampler {
 public:
  // Reads the processor times, memory and interface counters once, lists the interfaces and the
  // temperature components, and starts the rate interval now. The error when a figure that every
  // sample carries cannot be read.
  static Result<SystemSampler> create(SamplerSources sources);

  // The figures since the previous sample (or since creation). The first sample of a sampler
  // reports 0 for the CPU load and both rates: its interval is only as long as the job itself.
  Result<SystemSample> take_sample();

 private:
  struct ListedInterface {
    std::string name;
    std::uint64_t received = 0;  // totals at the previous refresh
    std::uint64_t transmitted = 0;
  };

  explicit SystemSampler(SamplerSources sources) : sources_(std::move(sources)) {}

  SamplerSources sources_;
  platform::CpuTimes cpu_{};
  std::vector<ListedInterface> interfaces_;
  SteadyTime previous_refresh_{};
  std::vector<platform::TemperatureComponent> components_;
  ScriptCache script_;
  bool first_ = true;
};

}  // namespace korvanet::system
