// Capture of one frame of the primary monitor (copy, scale, cursor) at 1920x1080 (a plain copy)
// and 2388x1668 (scaled and letterboxed), with the heap allocations per frame after the first.
// Needs an X display: run it under `xvfb-run -s "-screen 0 1920x1080x24"`.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "second_screen/gdi_capture.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvanet::second_screen {
namespace {

void capture_frames(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto record = enumerate_displays(kPrimaryDisplayId);
  if (!record) {
    state.SkipWithError("no primary monitor");
    return;
  }
  auto capture = create_gdi_capture(kPrimaryDisplayId, *record, width, height);
  if (!capture) {
    state.SkipWithError(capture.error().c_str());
    return;
  }
  if (!capture_gdi_frame(*capture)) {  // the first frame sets up the buffers
    state.SkipWithError("capture failed");
    return;
  }
  const auto before = allocations.load();
  for (auto _ : state) {
    auto frame = capture_gdi_frame(*capture);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(width) * height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(capture_frames)->Args({1920, 1080})->Args({2388, 1668})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanet::second_screen

BENCHMARK_MAIN();
