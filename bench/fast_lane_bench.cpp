// Verified fast-lane datagrams per second on one core, for each suite: the whole check of one
// datagram (header, session lookup, decryption and authentication, replay window, acknowledgement,
// decoding into the message) under "fast lane lock", as the listener runs it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "security/fast_lane.hpp"
#include "security/fast_lane_datagram.hpp"
#include "security/fast_lane_sender.hpp"

namespace {

using namespace korvanet::security;
namespace sender = korvanet::fast_lane_sender;

void verify_datagrams(benchmark::State& state, FastLaneSuite suite, std::uint8_t kind) {
  const auto session = sender::fixed_sender_session(1);
  const auto record = kind == 8 ? sender::gamepad_record(0x1001, -100, 100, 2000, -2000, 10, 20)
                                : sender::pointer_record(1.5f, -2.5f, 1, 0);
  // Counters rise across the batch, so every datagram is fresh; the window is rewound between batches.
  constexpr std::size_t kBatch = 4096;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint64_t c = 1; c <= kBatch; ++c) datagrams.push_back(sender::seal(suite, session, kind, c, record));

  SharedFastLaneTable table("fast lane");
  const auto now = FastLaneClock::now();
  // A realistic table: a few other devices' sessions besides the one under test.
  for (std::uint8_t other = 2; other < 10; ++other) {
    table.lock_or_fatal()->insert(
        sender::server_session(sender::fixed_sender_session(other), "other", "c", now + std::chrono::hours(1)));
  }
  table.lock_or_fatal()->insert(sender::server_session(session, "owner", "conn", now + std::chrono::hours(1)));

  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      auto guard = table.lock_or_fatal();
      FastLaneSession* entry = guard->find(session.id);
      entry->trackpad_window = entry->gamepad_window = entry->touch_window = ReplayWindow{};
      next = 0;
    }
    auto verified = verify_fast_lane_datagram(table, datagrams[next++], now);
    if (!verified || !verified->has_value()) throw std::runtime_error("a benchmark datagram was rejected");
    benchmark::DoNotOptimize(verified);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_VerifySbt3Trackpad(benchmark::State& state) { verify_datagrams(state, FastLaneSuite::gcm, 2); }
void BM_VerifySbt3Gamepad(benchmark::State& state) { verify_datagrams(state, FastLaneSuite::gcm, 8); }
void BM_VerifySbt4Trackpad(benchmark::State& state) { verify_datagrams(state, FastLaneSuite::cbc_hmac, 2); }
void BM_VerifySbt4Gamepad(benchmark::State& state) { verify_datagrams(state, FastLaneSuite::cbc_hmac, 8); }

BENCHMARK(BM_VerifySbt3Trackpad);
BENCHMARK(BM_VerifySbt3Gamepad);
BENCHMARK(BM_VerifySbt4Trackpad);
BENCHMARK(BM_VerifySbt4Gamepad);

}  // namespace

BENCHMARK_MAIN();
