// Clipboard latency: from a copy on the desktop to the "clipboard.update" text handed to the device
// broadcast (the bridge polls every 180 ms, so half a pass on average), and from a device's update
// to the bridge's answer. The desktop's clipboard is an in-memory stand-in.
#include <benchmark/benchmark.h>

#include <chrono>

#include "clipboard/fake_clipboard.hpp"
#include "latency_stats.hpp"

namespace korvanet::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using korvanet::bench::micros;
using korvanet::bench::percentile;

void report(benchmark::State& state, const std::vector<double>& us) {
  double sum = 0;
  for (double v : us) sum += v;
  state.counters["mean_ms"] = us.empty() ? 0 : sum / static_cast<double>(us.size()) / 1000;
  state.counters["p50_ms"] = percentile(us, 0.5) / 1000;
  state.counters["p99_ms"] = percentile(us, 0.99) / 1000;
  state.counters["max_ms"] = percentile(us, 1.0) / 1000;
}

void BM_CopyToDeviceMessage(benchmark::State& state) {
  testing::FakeDesktop desktop;
  testing::SentTexts sent;
  ClipboardBridgeWorker worker;
  if (!worker.start(sent.sink(), desktop.opener()) || !set_clipboard_consent(worker.bridge(), true)) {
    state.SkipWithError("bridge did not start");
    return;
  }
  std::vector<double> us;
  std::size_t n = 0;
  for (auto _ : state) {
    // Copies land at arbitrary points of the pass: spread them over one pass.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (n % 5)));
    state.ResumeTiming();
    const auto start = Clock::now();
    desktop.copy("copy number " + std::to_string(n));
    sent.wait_for(++n);
    us.push_back(micros(Clock::now() - start));
  }
  report(state, us);
}
BENCHMARK(BM_CopyToDeviceMessage)->Iterations(60)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DeviceUpdateToAnswer(benchmark::State& state) {
  testing::FakeDesktop desktop;
  testing::SentTexts sent;
  ClipboardBridgeWorker worker;
  if (!worker.start(sent.sink(), desktop.opener()) || !set_clipboard_consent(worker.bridge(), true)) {
    state.SkipWithError("bridge did not start");
    return;
  }
  std::vector<double> us;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto code = apply_remote_clipboard_update(worker.bridge(), "device-entry-" + std::to_string(n++), "text", "ios");
    us.push_back(micros(Clock::now() - start));
    if (!code || *code) state.SkipWithError("update refused");
  }
  report(state, us);
}
BENCHMARK(BM_DeviceUpdateToAnswer)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanet::clipboard

BENCHMARK_MAIN();
