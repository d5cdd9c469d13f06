// The computer-link records: a 16-monitor topology read and checked from a message value and
// written back, a 5-computer layout validated and a placement attempted, each with its allocations
// per call, beside a plain parse and dump of the same text by the JSON library (the same-run peer).
#include <benchmark/benchmark.h>

#include <string>

#include "allocation_count.hpp"
#include "computers/stores/layout_store.hpp"
#include "computers/stores/records.hpp"

namespace korvanet::computers {
namespace {

using nlohmann::json;

std::string topology_text() {
  json monitors = json::array();
  for (int i = 0; i < 16; ++i) {
    monitors.push_back({{"id", i + 1},
                        {"kind", "external"},
                        {"primary", i == 0},
                        {"x", (i % 4) * 1920},
                        {"y", (i / 4) * 1080},
                        {"width", 1920},
                        {"height", 1080},
                        {"pixelWidth", 1920},
                        {"pixelHeight", 1080}});
  }
  return json{{"width", 7680}, {"height", 4320}, {"monitors", monitors}, {"supportsMacosGestures", false}}.dump();
}

// The peer: what the JSON library alone costs for the same text.
void BM_PlainParseAndDump(benchmark::State& state) {
  const std::string text = topology_text();
  bench::AllocationCount allocations;
  for (auto _ : state) {
    auto value = json::parse(text);
    benchmark::DoNotOptimize(value.dump());
  }
  allocations.report(state);
}
BENCHMARK(BM_PlainParseAndDump);

// From a message value already parsed: read, check and write back as a value and as text.
void BM_TopologyFromValueCheckAndWrite(benchmark::State& state) {
  const json message = json::parse(topology_text());
  bench::AllocationCount allocations;
  for (auto _ : state) {
    auto topology = deserialize_display_topology_value(message);
    if (!topology || !is_valid_display_topology(*topology)) {
      state.SkipWithError("topology refused");
      return;
    }
    benchmark::DoNotOptimize(display_topology_to_value(*topology).dump());
  }
  allocations.report(state);
}
BENCHMARK(BM_TopologyFromValueCheckAndWrite);

// The whole road of a message: its text parsed, then the same as above.
void BM_TopologyFromTextCheckAndWrite(benchmark::State& state) {
  const std::string text = topology_text();
  bench::AllocationCount allocations;
  for (auto _ : state) {
    auto topology = deserialize_display_topology_value(json::parse(text));
    if (!topology || !is_valid_display_topology(*topology)) {
      state.SkipWithError("topology refused");
      return;
    }
    benchmark::DoNotOptimize(display_topology_to_value(*topology).dump());
  }
  allocations.report(state);
}
BENCHMARK(BM_TopologyFromTextCheckAndWrite);

Placements five_computers() {
  return {{"a", "Desk", 1, 0, 1, 1, true},
          {"b", "Laptop", -1, 0, 1, 1, true},
          {"c", "Studio", 0, -1, 1, 1, true},
          {"d", "Tablet", 0, 1, 1, 1, true},
          {"e", "Tower", 2, 0, 1, 1, true}};
}

void BM_ValidateFiveComputerLayout(benchmark::State& state) {
  const Placements layout = five_computers();
  bench::AllocationCount allocations;
  for (auto _ : state) benchmark::DoNotOptimize(validate_computer_layout(layout).has_value());
  allocations.report(state);
}
BENCHMARK(BM_ValidateFiveComputerLayout);

// The fifth computer's placement: four anchors tried before the spot right of the first.
void BM_PlaceFifthComputer(benchmark::State& state) {
  Placements four = five_computers();
  four.pop_back();
  const ComputerPlacement next{"e", "Tower", 0, 0, 1, 1, true};
  bench::AllocationCount allocations;
  for (auto _ : state) {
    Placements layout = four;
    if (!place_new_computer(layout, next)) {
      state.SkipWithError("no spot");
      return;
    }
    benchmark::DoNotOptimize(layout.data());
  }
  allocations.report(state);
}
BENCHMARK(BM_PlaceFifthComputer);

}  // namespace
}  // namespace korvanet::computers

BENCHMARK_MAIN();
