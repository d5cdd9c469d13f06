// A linked computer's hello registered as a device session does it: admission under "state lock"
// and "computer update", then placement, the layout file's save and the broadcasts under "computer
// update" alone. Reported: the whole registration's p50 and p99, how long "state lock" was held,
// and how often the layout file changed while it was held (the goal is never).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "computers/links/inbound.hpp"
#include "latency_stats.hpp"

namespace korvanet::computers {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path bench_config_dir() {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() / ("korvanet-inbound-bench-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  ::setenv("KORVANET_CONFIG_DIR", dir.c_str(), 1);
  std::ofstream(dir / "desktop-id") << "bench-desktop-0000-0001";
  return dir;
}

// The file's change time in nanoseconds; 0 when it does not exist.
std::int64_t changed_at(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

nlohmann::json hello_message(const std::string& id) {
  nlohmann::json monitors = nlohmann::json::array();
  for (int i = 0; i < 3; ++i) {
    monitors.push_back({{"id", i + 1},
                        {"kind", "external"},
                        {"primary", i == 0},
                        {"x", i * 1920},
                        {"y", 0},
                        {"width", 1920},
                        {"height", 1080},
                        {"pixelWidth", 3840},
                        {"pixelHeight", 2160}});
  }
  return {{"type", "client.hello"},
          {"platform", "computer"},
          {"computerId", id},
          {"computerName", "Bench " + id},
          {"topology", {{"width", 5760}, {"height", 1080}, {"monitors", monitors}, {"supportsMacosGestures", false}}}};
}

void BM_InboundHelloRegistration(benchmark::State& state) {
  const auto dir = bench_config_dir();
  const auto layout_file = dir / kComputerLayoutFile;
  ComputerLinkStore links;
  links.path = dir / kComputerLinksFile;
  ComputerLinkRuntime runtime = new_computer_link_runtime(links, load_computer_layout(dir), "bench-desktop-0000-0001");
  server::DeviceBroadcast broadcast;
  auto observer = broadcast.subscribe();
  *runtime.broadcaster->lock_or_fatal() = broadcast;
  // Two computers already there, so each hello is placed beside them and the file rewritten.
  for (const char* id : {"resident-1", "resident-2"}) {
    auto hello = read_inbound_hello(hello_message(id));
    (void)register_inbound_computer(runtime, *hello, std::string("token-") + id, "conn", "");
  }
  const Placements residents = *snapshot_computer_layout(runtime.layout);
  server::ComputerLinkSessionServices services;
  add_inbound_session_services(services);
  Guarded<int> state_lock("state");

  std::vector<double> totals, held;
  std::uint64_t writes_under_state_lock = 0, failures = 0, n = 0;
  for (auto _ : state) {
    // A new computer each round, and the arrangement back to the residents (not timed).
    state.PauseTiming();
    const std::string id = "visitor-" + std::to_string(n++ % 1000);
    const auto message = hello_message(id);
    *runtime.layout.layout->lock_or_fatal() = residents;
    std::erase_if(*runtime.inbound->lock_or_fatal(),
                  [](const auto& entry) { return entry.first.starts_with("visitor-"); });
    runtime.inbound_pairings->lock_or_fatal()->clear();
    while (observer.try_recv().has_value()) {
    }
    state.ResumeTiming();

    const auto start = Clock::now();
    server::InboundAdmission admission;
    Clock::time_point released;
    {
      auto guard = state_lock.lock_or_fatal();
      const auto before = changed_at(layout_file);
      admission = services.register_inbound_computer(runtime, message, "token-visitor", "conn-visitor", "10.0.0.9");
      if (changed_at(layout_file) != before) ++writes_under_state_lock;
      released = Clock::now();
    }
    if (admission.refusal || !admission.place || admission.place()) ++failures;
    const auto end = Clock::now();
    totals.push_back(bench::micros(end - start));
    held.push_back(bench::micros(released - start));
  }
  state.counters["p50_us"] = bench::percentile(totals, 0.50);
  state.counters["p99_us"] = bench::percentile(totals, 0.99);
  state.counters["state_lock_p99_us"] = bench::percentile(held, 0.99);
  state.counters["writes_under_state_lock"] = static_cast<double>(writes_under_state_lock);
  state.counters["failures"] = static_cast<double>(failures);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InboundHelloRegistration)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvanet::computers

BENCHMARK_MAIN();
