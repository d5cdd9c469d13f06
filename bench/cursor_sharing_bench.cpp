// The local input path while cursor sharing is on: the take-back check with no controller, a whole
// idle move through the mouse procedure (no crossing), a captured move paced within 4 ms, and one
// crossing with its entry message and anchor placement; time and allocations per event.
#include <benchmark/benchmark.h>

#include "allocation_count.hpp"
#include "computers/cursor_capture.hpp"
#include "computers/link_runtime.hpp"
#include "computers/sharing_engine.hpp"
#include "support/fake_mouse.hpp"

namespace korvanet::computers {
namespace {

using Clock = std::chrono::steady_clock;

// This desktop of one 1920 x 1080 monitor with computer "B" placed to its right, over a connected
// session whose queue the benchmark drains.
struct SharingBench {
  testing::FakeMouse mouse;
  CursorCaptureContext context;
  std::shared_ptr<ComputerSessionQueue> queue = std::make_shared<ComputerSessionQueue>(1 << 16);
  HookContextSlot slot{"Windows capture"};
  Clock::time_point now = Clock::now();

  SharingBench() {
    ComputerLinkRuntime runtime = new_computer_link_runtime({}, {});
    ComputerSession session;
    session.sender = queue;
    session.connected->store(true);
    **session.display->lock() = single_monitor_topology(1920, 1080);
    (*runtime.sessions->lock())->insert_or_assign("B", std::move(session));
    **runtime.input_topology->cached.lock() = {Clock::now() + std::chrono::hours(24),
                                               single_monitor_topology(1920, 1080)};
    ComputerLayoutStore layout;
    **layout.layout->lock() = Placements{{"B", "Desk B", 1, 0, 1, 1, true}};
    context = new_cursor_capture_context(layout, runtime);
    context.mouse = &mouse;
    context.clock = [this] { return now; };
    context.enabled->store(true);
    **slot.lock() = std::make_shared<const CursorCaptureContext>(context);
  }
  ~SharingBench() { **slot.lock() = nullptr; }
  platform::HookAnswer move(std::int32_t x, std::int32_t y) {
    return mouse_hook_proc(slot, 0, platform::kMessageMouseMove, {x, y, 0, 0, 0});
  }
};

void BM_TakeBackWithoutController(benchmark::State& state) {
  SharingBench bench;
  bench::AllocationCount allocations;
  for (auto _ : state) benchmark::DoNotOptimize(take_back_local_control(bench.context.runtime, bench.context.clock));
  allocations.report(state);
}
BENCHMARK(BM_TakeBackWithoutController);

void BM_IdleHookMove(benchmark::State& state) {
  SharingBench bench;
  std::int32_t x = 900;
  bench::AllocationCount allocations;
  for (auto _ : state) {
    x = x == 900 ? 901 : 900;
    benchmark::DoNotOptimize(bench.move(x, 540));
  }
  allocations.report(state);
}
BENCHMARK(BM_IdleHookMove);

void BM_CapturedMoveWithinPacing(benchmark::State& state) {
  SharingBench bench;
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
  SharingBench bench;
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
