// The cost of one statistics sample on this machine: the reads of /proc and /sys and the sums of
// a sample (the sensor script runs at most every 8 s and is left out here: it is the child
// process's own time), and storing it with the round-compare-copy under "state lock".
#include <benchmark/benchmark.h>

#include "system/sampler.hpp"
#include "system/system_state.hpp"

namespace korvanet::system {
namespace {

SamplerSources live_without_script() {
  auto sources = default_sampler_sources();
  sources.run_script = [](const auto&) { return std::optional<ScriptRunOutcome>(); };
  return sources;
}

void BM_TakeSample(benchmark::State& state) {
  auto sampler = SystemSampler::create(live_without_script());
  if (!sampler) {
    state.SkipWithError(sampler.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto sample = sampler->take_sample();
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_TakeSample)->Unit(benchmark::kMicrosecond);

// A new sampler and its first sample: what the first job after start (or a failure) costs.
void BM_CreateAndSample(benchmark::State& state) {
  for (auto _ : state) {
    auto sampler = SystemSampler::create(live_without_script());
    auto sample = sampler->take_sample();
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_CreateAndSample)->Unit(benchmark::kMicrosecond);

void BM_ApplySample(benchmark::State& state) {
  nlohmann::json stored = system_state_to_value(initial_system_state());
  SystemSample sample;
  sample.cpu_percent = 12.34f;
  sample.memory_total_bytes = 16ull << 30;
  sample.memory_used_bytes = 9ull << 30;
  sample.memory_percent = 56.25f;
  sample.cpu_temperature_celsius = 54.0f;
  sample.battery_percent = 80.0f;
  sample.battery_is_charging = true;
  sample.power_source = "AC Power";
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto changed = apply_system_sample(stored, sample, "2026-01-01T00:00:00." + std::to_string(n++ % 1000) + "Z");
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_ApplySample)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvanet::system

BENCHMARK_MAIN();
