// Input from linked computers while the arrangement is saved in a loop: each received input message
// takes "computer update" (as the dispatcher and the link sessions do), while another thread places
// inbound computers, each placement writing and flushing "computer-layout.json". Reported: the
// input dispatch's p50, p99 and longest wait, and the saves done meanwhile.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "computers/links/inbound.hpp"
#include "latency_stats.hpp"

namespace korvanet::computers {
namespace {

using Clock = std::chrono::steady_clock;

nlohmann::json hello_message(const std::string& id) {
  return {{"type", "client.hello"},
          {"platform", "computer"},
          {"computerId", id},
          {"computerName", "Bench " + id},
          {"topology",
           {{"width", 1920},
            {"height", 1080},
            {"monitors",
             {{{"id", 1},
               {"kind", "external"},
               {"primary", true},
               {"x", 0},
               {"y", 0},
               {"width", 1920},
               {"height", 1080},
               {"pixelWidth", 1920},
               {"pixelHeight", 1080}}}},
            {"supportsMacosGestures", false}}}};
}

void BM_InputDispatchWhileLayoutsAreSaved(benchmark::State& state) {
  // On a real disk (the working directory unless KORVANET_BENCH_DIR names one), so each save waits
  // for its flush.
  std::random_device random;
  const char* base = std::getenv("KORVANET_BENCH_DIR");
  const auto dir = std::filesystem::path(base ? base : ".") / ("korvanet-layout-bench-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  ::setenv("KORVANET_CONFIG_DIR", dir.c_str(), 1);
  std::ofstream(dir / "desktop-id") << "bench-desktop-0000-0001";

  ComputerLinkRuntime runtime =
      new_computer_link_runtime(ComputerLinkStore{}, load_computer_layout(dir), "bench-desktop-0000-0001");
  server::DeviceBroadcast broadcast;
  *runtime.broadcaster->lock_or_fatal() = broadcast;
  server::ComputerLinkSessionServices services;
  add_inbound_session_services(services);
  // The sender of the input, registered once.
  (void)register_inbound_computer(runtime, *read_inbound_hello(hello_message("sender")), "token-sender", "conn", "");
  const Placements resident = *snapshot_computer_layout(runtime.layout);

  const int saves_wanted = static_cast<int>(state.range(0));
  std::atomic<bool> saving = true;
  std::atomic<int> saves = 0;
  std::vector<double> waits;
  for (auto _ : state) {
    std::thread saver([&] {
      for (int n = 0; n < saves_wanted; ++n) {
        // A visitor each round, placed beside the sender: one write of the file.
        *runtime.layout.layout->lock_or_fatal() = resident;
        std::erase_if(*runtime.inbound->lock_or_fatal(), [](const auto& entry) { return entry.first == "visitor"; });
        runtime.inbound_pairings->lock_or_fatal()->erase("token-visitor");
        auto admission = services.register_inbound_computer(runtime, hello_message("visitor"), "token-visitor",
                                                            "conn-" + std::to_string(n), "10.0.0.9");
        if (!admission.refusal && admission.place && !admission.place()) ++saves;
      }
      saving = false;
    });
    // One received input message every 250 µs: "computer update", then the sender's lookup.
    while (saving) {
      const auto start = Clock::now();
      {
        auto update = lock_computer_update(*runtime.update);
        benchmark::DoNotOptimize(inbound_computer_for_token(runtime, "token-sender"));
      }
      waits.push_back(bench::micros(Clock::now() - start));
      std::this_thread::sleep_until(start + std::chrono::microseconds(250));
    }
    saver.join();
  }
  state.counters["dispatch_p50_us"] = bench::percentile(waits, 0.50);
  state.counters["dispatch_p99_us"] = bench::percentile(waits, 0.99);
  state.counters["dispatch_max_us"] = bench::percentile(waits, 1.0);
  state.counters["messages"] = static_cast<double>(waits.size());
  state.counters["saves"] = saves.load();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InputDispatchWhileLayoutsAreSaved)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanet::computers

BENCHMARK_MAIN();
