// Trackpad datagrams on loopback at 1000 per second: the round trip from sending a datagram to
// receiving its "SBTA", the time from sending to the first mouse record injected after the worker
// applied it, and the heap allocations (malloc and operator new) per datagram on the listener's and
// the worker's threads.
// Binds a UDP port, so it runs inside tests/e2e/isolated.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/companion_state.hpp"
#include "input/sbt2_builder.hpp"
#include "input/trackpad_udp_listener.hpp"
#include "platform/mouse.hpp"

#include "latency_stats.hpp"
#include "support/input_handles.hpp"

namespace {

using korvanet::bench::micros;
using korvanet::bench::percentile;

// Allocations are counted on the threads that opt in.
std::atomic<std::uint64_t> listener_allocations{0};
std::atomic<std::uint64_t> worker_allocations{0};
thread_local std::atomic<std::uint64_t>* counted = nullptr;

void count_allocation() {
  if (counted) counted->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Every heap allocation of the process, C and C++ alike, is counted (malloc_interpose.cpp).
extern "C" void korvanet_bench_on_allocation() { count_allocation(); }

namespace korvanet::input {
namespace {

using Clock = std::chrono::steady_clock;

class TimedMouse final : public platform::Mouse {
 public:
  std::vector<Clock::time_point> injections;
  platform::MouseInjection inject_mouse(std::span<const platform::MouseRecord> records) override {
    injections.push_back(Clock::now());
    return {records.size(), ""};
  }
  platform::CursorPlacement set_cursor_position(std::int32_t, std::int32_t) override { return {}; }
  Result<platform::ScreenPoint> cursor_position() override { return platform::ScreenPoint{}; }
  platform::ScreenRect virtual_screen() override { return {0, 0, 1920, 1080}; }
  std::vector<platform::Monitor> monitors() override { return {{{0, 0, 1920, 1080}, true}}; }
};

class TimedEngine final : public TrackpadTarget {
 public:
  explicit TimedEngine(TrackpadEnvironment env) : engine_(std::move(env)) {}
  std::vector<std::pair<std::uint64_t, Clock::time_point>> applied;  // seq, when
  Status apply(const QueuedTrackpadEvent& item) override {
    applied.emplace_back(trackpad_event_seq(item.event).value_or(0), Clock::now());
    return engine_.apply(item);
  }
  Status tick() override { return engine_.tick(); }

 private:
  TrackpadEngine engine_;
};

void BM_TrackpadDatagramLoopback(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  const int datagrams = rate * 3;
  constexpr std::uint16_t kPort = 4478;
  const std::string token(64, 'a');

  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / ("korvanet-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto companion = server::build_companion_state({dir});
    if (!companion) {
      state.SkipWithError(companion.error().c_str());
      return;
    }
    server::AppState app = companion->app;
    app.state->lock_or_fatal()->paired_devices[token] =
        security::Device{"bench", "Phone", "ios", "p", "2000-01-01T00:00:00.000Z", false, {}};

    TimedMouse mouse;
    auto env = default_trackpad_environment(nullptr);  // the datagrams carry no gestures
    env.mouse = &mouse;
    env.log = [](std::string_view) {};
    TimedEngine engine(std::move(env));
    auto [sender, receiver] = make_queue<QueuedTrackpadEvent>();
    korvanet::testing::input_handles_of(app).trackpad = std::move(sender);
    std::thread worker([&engine, receiver = std::move(receiver)]() mutable {
      counted = &worker_allocations;
      QueueTrackpadInbox inbox(std::move(receiver));
      run_trackpad_loop(inbox, engine, [](std::string_view) {});
    });

    // The listener's body on this benchmark's own thread, so its allocations are the ones counted.
    // It holds a queue sender: the context goes before the worker is joined.
    auto io = std::make_unique<boost::asio::io_context>();
    boost::asio::co_spawn(*io, handle_trackpad_datagram(app, "127.0.0.1:" + std::to_string(kPort)),
                          boost::asio::detached);
    std::thread listener([&io] {
      counted = &listener_allocations;
      io->run();
    });

    const int client = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Warm-up until the listener answers.
    const auto warm = korvanet::testing::sbt2({.kind = 2, .seq = 0, .token = token});
    for (int i = 0; i < 200; ++i) {
      ::sendto(client, warm.data(), warm.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char reply[8];
      if (::recv(client, reply, sizeof reply, 0) == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto listener_before = listener_allocations.load();
    const auto worker_before = worker_allocations.load();

    std::vector<Clock::time_point> sent(static_cast<std::size_t>(datagrams) + 1);
    std::vector<double> round_trips;
    std::vector<std::vector<std::uint8_t>> prepared;
    for (int i = 1; i <= datagrams; ++i) {
      prepared.push_back(korvanet::testing::sbt2(
          {.kind = 2, .seq = static_cast<std::uint64_t>(i), .dx = 2.0f, .dy = 1.0f, .token = token}));
    }
    const auto start = Clock::now();
    for (int i = 1; i <= datagrams; ++i) {
      std::this_thread::sleep_until(start + period * i);
      const auto& d = prepared[static_cast<std::size_t>(i - 1)];
      sent[static_cast<std::size_t>(i)] = Clock::now();
      ::sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char reply[8];
      if (::recv(client, reply, sizeof reply, 0) == 4) {
        round_trips.push_back(micros(Clock::now() - sent[static_cast<std::size_t>(i)]));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto listener_count = listener_allocations.load() - listener_before;
    io->stop();
    listener.join();
    io.reset();
    { auto last = std::move(korvanet::testing::input_handles_of(app).trackpad); }
    { auto ended = std::move(*companion); }
    worker.join();
    ::close(client);
    std::filesystem::remove_all(dir);
    const auto worker_count = worker_allocations.load() - worker_before;

    std::vector<double> injection;
    for (const auto& [seq, at] : engine.applied) {
      if (seq == 0 || seq > static_cast<std::uint64_t>(datagrams)) continue;
      auto it = std::lower_bound(mouse.injections.begin(), mouse.injections.end(), at);
      if (it == mouse.injections.end()) continue;
      injection.push_back(micros(*it - sent[seq]));
    }
    state.counters["answered"] = static_cast<double>(round_trips.size());
    state.counters["sbta_rtt_p50_us"] = percentile(round_trips, 0.50);
    state.counters["sbta_rtt_p99_us"] = percentile(round_trips, 0.99);
    state.counters["inject_p50_us"] = percentile(injection, 0.50);
    state.counters["inject_p99_us"] = percentile(injection, 0.99);
    state.counters["listener_allocs_per_datagram"] = static_cast<double>(listener_count) / datagrams;
    state.counters["worker_allocs_per_datagram"] = static_cast<double>(worker_count) / datagrams;
  }
}
BENCHMARK(BM_TrackpadDatagramLoopback)
    ->ArgName("hz")
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The decoders alone, as the listener calls them: time and allocations per datagram of each form
// (a move of a 64-byte token). The binary form is read straight into its record.
void BM_DecodeTrackpadDatagram(benchmark::State& state) {
  const std::string token(64, 'a');
  const bool json = state.range(0) != 0;
  const auto bytes =
      json
          ? korvanet::testing::bytes_of(nlohmann::json{
                {"type", "trackpad.event"}, {"token", token}, {"event", "move"}, {"dx", 1.5}, {"dy", -2.25}, {"seq", 7}}
                                            .dump())
          : korvanet::testing::sbt2({.kind = 2, .seq = 7, .dx = 1.5f, .dy = -2.25f, .token = token});
  std::atomic<std::uint64_t> allocations{0};
  counted = &allocations;
  for (auto _ : state) {
    if (json) {
      benchmark::DoNotOptimize(decode_trackpad_datagram(bytes));
    } else {
      const bool binary = is_sbt2_datagram(bytes);
      benchmark::DoNotOptimize(binary);
      auto record = decode_sbt2_record(bytes);
      benchmark::DoNotOptimize(record);
    }
  }
  counted = nullptr;
  state.counters["allocs_per_datagram"] =
      static_cast<double>(allocations.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeTrackpadDatagram)->ArgName("json")->Arg(0)->Arg(1);

}  // namespace
}  // namespace korvanet::input

BENCHMARK_MAIN();
