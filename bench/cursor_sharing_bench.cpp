// The local input path while cursor sharing is on: the take-back check with no controller, whole
// idle events as the installed hook procedures take them (a move with no crossing, a named key),
// a captured move paced within 4 ms, and one crossing with its entry message and anchor placement;
// time and allocations per event.
//
// Each figure is the median of 9 repetitions (min and max beside it). The runs of this machine
// differ by CPU more than by code, so compare builds pinned to one CPU and interleaved:
//   taskset -c 3 korvanet_cursor_sharing_bench --benchmark_filter=Idle
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "allocation_count.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/sharing/cursor_capture.hpp"
#include "computers/sharing/sharing_engine.hpp"
#include "platform/input_hooks.hpp"
#include "support/fake_mouse.hpp"

namespace korvanet::computers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 9;

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// This desktop of one 1920 x 1080 monitor with computer "B" placed to its right, over a connected
// session whose queue the benchmark drains. The idle figures use the desktop's own pointer, clock
// and topology cache (read afresh every 500 ms), and enter through procedures made as the hook
// thread makes them; the captured ones use a recording mouse and a cache that never ages.
struct SharingBench {
  testing::FakeMouse mouse;
  CursorCaptureContext context;
  std::shared_ptr<ComputerSessionQueue> queue = std::make_shared<ComputerSessionQueue>(1 << 16);
  std::shared_ptr<HookContextSlot> slot = std::make_shared<HookContextSlot>("Windows capture");
  Clock::time_point now = Clock::now();
  platform::MouseHookProcedure mouse_procedure = [slot = slot](int code, std::uint32_t message,
                                                               const platform::MouseHookEvent& event) {
    return mouse_hook_proc(*slot, code, message, event);
  };
  platform::KeyboardHookProcedure keyboard_procedure = [slot = slot](int code, std::uint32_t message,
                                                                     const platform::KeyHookEvent& event) {
    return keyboard_hook_proc(*slot, code, message, event);
  };

  explicit SharingBench(bool desktop) {
    ComputerLinkRuntime runtime = new_computer_link_runtime({}, {}, "bench-desktop-0000-0001");
    ComputerSession session;
    session.sender = queue;
    session.connected->store(true);
    **session.display->lock() = single_monitor_topology(1920, 1080);
    (*runtime.sessions->lock())->insert_or_assign("B", std::move(session));
    if (!desktop) {
      **runtime.input_topology->cached.lock() = {Clock::now() + std::chrono::hours(24),
                                                 single_monitor_topology(1920, 1080)};
    }
    ComputerLayoutStore layout;
    **layout.layout->lock() = Placements{{"B", "Desk B", 1, 0, 1, 1, true}};
    context = new_cursor_capture_context(layout, runtime);
    if (!desktop) {
      context.mouse = &mouse;
      context.clock = [this] { return now; };
    }
    context.enabled->store(true);
    **slot->lock() = std::make_shared<const CursorCaptureContext>(context);
  }
  ~SharingBench() { **slot->lock() = nullptr; }
  platform::HookAnswer move(std::int32_t x, std::int32_t y) {
    return mouse_procedure(0, platform::kMessageMouseMove, {x, y, 0, 0, 0});
  }
};

template <class B>
void with_spread(B* bench) {
  bench->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", min_of)
      ->ComputeStatistics("max", max_of);
}

void BM_TakeBackWithoutController(benchmark::State& state) {
  SharingBench bench(true);
  bench::AllocationCount allocations;
  for (auto _ : state) benchmark::DoNotOptimize(take_back_local_control(bench.context.runtime, bench.context.clock));
  allocations.report(state);
}
BENCHMARK(BM_TakeBackWithoutController)->Apply(with_spread);

void BM_IdleHookMove(benchmark::State& state) {
  SharingBench bench(true);
  std::int32_t x = 900;
  (void)bench.move(x, 540);
  bench::AllocationCount allocations;
  for (auto _ : state) {
    x = x == 900 ? 901 : 900;
    benchmark::DoNotOptimize(bench.move(x, 540));
  }
  allocations.report(state);
}
BENCHMARK(BM_IdleHookMove)->Apply(with_spread);

// A named key's press and release with no capture on.
void BM_IdleHookKey(benchmark::State& state) {
  SharingBench bench(true);
  bool down = false;
  bench::AllocationCount allocations;
  for (auto _ : state) {
    down = !down;
    benchmark::DoNotOptimize(
        bench.keyboard_procedure(0, down ? platform::kMessageKeyDown : platform::kMessageKeyUp, {65, 0, 0}));
  }
  allocations.report(state);
}
BENCHMARK(BM_IdleHookKey)->Apply(with_spread);

void BM_CapturedMoveWithinPacing(benchmark::State& state) {
  SharingBench bench(false);
  (void)bench.move(1918, 540);
  (void)bench.move(1919, 540);
  bench.mouse.calls.clear();
  bench::AllocationCount allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.move(1895 + 1, 540));
    state.PauseTiming();
    bench.mouse.calls.clear();
    state.ResumeTiming();
  }
  allocations.report(state);
}
BENCHMARK(BM_CapturedMoveWithinPacing);

void BM_EdgeCrossing(benchmark::State& state) {
  SharingBench bench(false);
  for (auto _ : state) {
    (void)bench.move(1918, 540);
    benchmark::DoNotOptimize(bench.move(1919, 540));
    state.PauseTiming();
    **bench.context.cursor_slot->lock() = std::nullopt;
    while (bench.queue->try_take()) {
    }
    bench.mouse.calls.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EdgeCrossing);

}  // namespace
}  // namespace korvanet::computers

BENCHMARK_MAIN();
