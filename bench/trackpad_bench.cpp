// Trackpad worker timing: how long an event waits between entering the queue and its first
// injected record, how closely the tick keeps to 4 ms while devices send, and what the idle
// worker costs. Devices send from their own threads at a fixed rate for one second.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "input/trackpad_worker.hpp"
#include "platform/mouse.hpp"

#include "latency_stats.hpp"

namespace korvanet::input {
namespace {

using korvanet::bench::micros;
using korvanet::bench::percentile;

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

// The desktop's mouse with a time stamp for every injection call (worker thread only).
class TimedMouse final : public platform::Mouse {
 public:
  std::vector<Clock::time_point> injections;
  platform::MouseInjection inject_mouse(std::span<const platform::MouseRecord> records) override {
    auto result = platform::mouse().inject_mouse(records);
    injections.push_back(Clock::now());
    return result;
  }
  platform::CursorPlacement set_cursor_position(std::int32_t x, std::int32_t y) override {
    return platform::mouse().set_cursor_position(x, y);
  }
  Result<platform::ScreenPoint> cursor_position() override { return platform::mouse().cursor_position(); }
  platform::ScreenRect virtual_screen() override { return platform::mouse().virtual_screen(); }
  std::vector<platform::Monitor> monitors() override { return platform::mouse().monitors(); }
};

// The real engine, with the time each item was applied and each tick ran.
class TimedEngine final : public TrackpadTarget {
 public:
  explicit TimedEngine(TrackpadEnvironment env) : engine_(std::move(env)) {}
  struct Applied {
    Clock::time_point at;
    std::size_t device;
    std::uint64_t seq;
  };
  std::vector<Applied> applied;
  std::vector<Clock::time_point> ticks;

  Status apply(const QueuedTrackpadEvent& item) override {
    applied.push_back({Clock::now(), static_cast<std::size_t>(item.owner_token.str()[0] - 'a'),
                       trackpad_event_seq(item.event).value_or(0)});
    return engine_.apply(item);
  }
  Status tick() override {
    ticks.push_back(Clock::now());
    return engine_.tick();
  }

 private:
  TrackpadEngine engine_;
};

enum class Kind { move, click };

void BM_TrackpadLatency(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  const auto rate = static_cast<int>(state.range(1));
  const auto kind = static_cast<Kind>(state.range(2));
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const auto run_for = std::chrono::seconds(1);

  for (auto _ : state) {
    TimedMouse mouse;
    auto env = default_trackpad_environment(nullptr);  // no system gestures in this load
    env.mouse = &mouse;
    env.log = [](std::string_view) {};
    TimedEngine engine(std::move(env));

    auto [sender, receiver] = make_queue<QueuedTrackpadEvent>();
    std::thread worker([&engine, receiver = std::move(receiver)]() mutable {
      QueueTrackpadInbox inbox(std::move(receiver));
      run_trackpad_loop(inbox, engine, [](std::string_view) {});
    });

    std::vector<std::vector<Clock::time_point>> sent(devices);
    std::vector<std::thread> producers;
    const auto start = Clock::now() + std::chrono::milliseconds(20);
    for (std::size_t d = 0; d < devices; ++d) {
      producers.emplace_back([&, d, sender = sender] {
        const std::string token(1, static_cast<char>('a' + d));
        auto& times = sent[d];
        times.push_back({});  // numbering starts at 1
        std::uint64_t seq = 1;
        // Devices start a fraction of a period apart, like independent phones.
        for (auto next = start + period * d / devices; next < start + run_for; next += period, ++seq) {
          std::this_thread::sleep_until(next);
          TrackpadEvent event = kind == Kind::move
                                    ? TrackpadEvent{trackpad_event::Move{2.0, 1.0, 1.0 / rate, std::nullopt, seq}}
                                    : TrackpadEvent{trackpad_event::Click{TrackpadButton::left, seq}};
          times.push_back(Clock::now());
          sender.try_send({std::move(event), token});
        }
      });
    }
    for (auto& p : producers) p.join();
    { auto last = std::move(sender); }
    worker.join();

    std::vector<double> latencies;
    for (const auto& a : engine.applied) {
      auto it = std::lower_bound(mouse.injections.begin(), mouse.injections.end(), a.at);
      if (it == mouse.injections.end() || a.seq == 0 || a.seq >= sent[a.device].size()) continue;
      latencies.push_back(micros(*it - sent[a.device][a.seq]));
    }
    std::vector<double> jitter;
    for (std::size_t i = 1; i + 1 < engine.ticks.size(); ++i) {
      jitter.push_back(std::abs(micros(engine.ticks[i] - engine.ticks[i - 1]) - 4000.0));
    }
    state.counters["events"] = static_cast<double>(latencies.size());
    state.counters["latency_p50_us"] = percentile(latencies, 0.50);
    state.counters["latency_p99_us"] = percentile(latencies, 0.99);
    state.counters["tick_jitter_p50_us"] = percentile(jitter, 0.50);
    state.counters["tick_jitter_p99_us"] = percentile(jitter, 0.99);
    state.counters["tick_jitter_max_us"] = percentile(jitter, 1.0);
  }
}

void latency_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"devices", "hz", "click"});
  for (int kind : {0, 1}) {
    for (int devices : {1, 4}) {
      for (int hz : {120, 240, 1000}) b->Args({devices, hz, kind});
    }
  }
}
BENCHMARK(BM_TrackpadLatency)->Apply(latency_args)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU time of the worker thread with an empty queue, as a share of one core.
void BM_TrackpadIdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    auto [sender, receiver] = make_queue<QueuedTrackpadEvent>();
    std::thread worker([receiver = std::move(receiver)]() mutable {
      trackpad_worker_main(std::move(receiver), default_trackpad_environment(nullptr));
    });
    clockid_t cpu_clock;
    pthread_getcpuclockid(worker.native_handle(), &cpu_clock);
    auto cpu_now = [&] {
      timespec ts{};
      clock_gettime(cpu_clock, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu_start = cpu_now();
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = cpu_now() - cpu_start;
    const double wall = duration<double>(Clock::now() - wall_start).count();
    { auto last = std::move(sender); }
    worker.join();
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["cpu_us_per_tick"] = cpu * 1e6 / (wall / 0.004);
  }
}
BENCHMARK(BM_TrackpadIdleCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvanet::input

BENCHMARK_MAIN();
