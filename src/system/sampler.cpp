#include "system/sampler.hpp"

#include <unordered_map>

namespace korvanet::system {

SamplerSources default_sampler_sources() {
  return {std::shared_ptr<platform::SystemInformation>(platform::open_system_information()),
          default_sensor_script_runner(), [] { return std::chrono::steady_clock::now(); }};
}

Result<SystemSampler> SystemSampler::create(SamplerSources sources) {
  SystemSampler sampler(std::move(sources));
  auto& info = *sampler.sources_.info;
  auto cpu = info.cpu_times();
  if (!cpu) return fail(cpu.error());
  if (auto memory = info.memory(); !memory) return fail(memory.error());
  auto counters = info.interface_counters();
  if (!counters) return fail(counters.error());
  sampler.cpu_ = *cpu;
  for (auto& c : *counters) sampler.interfaces_.push_back({std::move(c.name), c.received, c.transmitted});
  sampler.components_ = info.temperature_components();
  sampler.previous_refresh_ = sampler.sources_.clock();
  return sampler;
}

Result<SystemSample> SystemSampler::take_sample() {
  auto& info = *sources_.info;
  // 1. Processor, memory and the listed interfaces' counters.
  auto cpu = info.cpu_times();
  if (!cpu) return fail(cpu.error());
  auto memory = info.memory();
  if (!memory) return fail(memory.error());
  auto counters = info.interface_counters();
  if (!counters) return fail(counters.error());
  std::unordered_map<std::string, const platform::InterfaceCounters*> latest;
  for (const auto& c : *counters) latest.emplace(c.name, &c);
  std::vector<InterfaceTraffic> traffic;
  traffic.reserve(interfaces_.size());
  for (auto& listed : interfaces_) {
    InterfaceTraffic moved{listed.name, 0, 0};
    if (auto it = latest.find(listed.name); it != latest.end()) {
      moved.received = counter_delta(it->second->received, listed.received);
      moved.transmitted = counter_delta(it->second->transmitted, listed.transmitted);
      listed.received = it->second->received;
      listed.transmitted = it->second->transmitted;
    }
    traffic.push_back(std::move(moved));
  }
  // 2. The interval since the previous refresh.
  const SteadyTime now = sources_.clock();
  const double elapsed = std::chrono::duration<double>(now - previous_refresh_).count();
  previous_refresh_ = now;
  // 3. Temperature components.
  info.refresh_temperatures(components_);

  SystemSample sample;
  // 4, 5. Network rates over non-loopback interfaces.
  const auto [received, transmitted] = sum_network_traffic(traffic);
  if (!first_) {
    sample.network_rx_bytes_per_sec = bytes_per_second(received, elapsed);
    sample.network_tx_bytes_per_sec = bytes_per_second(transmitted, elapsed);
  }
  // 6. Temperatures (components first, the script's cached values otherwise), battery.
  refresh_script_cache(script_, sources_.run_script, now, sources_.clock);
  const auto components = classify_components(components_);
  sample.cpu_temperature_celsius = components.cpu ? components.cpu : script_.values.cpu;
  sample.gpu_temperature_celsius = components.gpu ? components.gpu : script_.values.gpu;
  if (auto battery = battery_fields(info.first_battery())) {
    sample.battery_percent = battery->percent;
    sample.battery_is_charging = battery->is_charging;
    sample.power_source = std::move(battery->power_source);
  }
  // 7. Memory and processor load.
  sample.memory_total_bytes = memory->total_bytes;
  sample.memory_used_bytes =
      memory->available_bytes > memory->total_bytes ? 0 : memory->total_bytes - memory->available_bytes;
  sample.memory_percent = memory->total_bytes == 0 ? 0.0f
                                                   : static_cast<float>(sample.memory_used_bytes) /
                                                         static_cast<float>(memory->total_bytes) * 100.0f;
  const std::uint64_t total = counter_delta(cpu->total, cpu_.total);
  const std::uint64_t idle = std::min(counter_delta(cpu->idle, cpu_.idle), total);
  if (!first_ && total > 0) {
    sample.cpu_percent = static_cast<float>(static_cast<double>(total - idle) / static_cast<double>(total) * 100.0);
  }
  cpu_ = *cpu;
  first_ = false;
  return sample;
}

}  // namespace korvanet::system
