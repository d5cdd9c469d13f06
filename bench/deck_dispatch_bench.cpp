// "button.invoke" through the device message dispatcher: messages handled per second from one and
// from eight senders at once, and the time from the message to the first key the emulated keyboard
// receives. The emulated journal is a FIFO read by a thread that stamps each record as it arrives.
// Also "trackpad.event" moves from one and eight senders: the dispatch up to the worker's queue.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "companion/companion.hpp"
#include "deck/deck_state.hpp"
#include "hub/dispatcher.hpp"
#include "hub/paired_device_registry.hpp"
#include "latency_stats.hpp"

namespace {

using namespace korvanet;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 8;

// Every key record the emulated keyboard journals, stamped when it is read.
struct KeyClock {
  std::atomic<std::uint64_t> records{0};
  std::atomic<Clock::rep> first_of_batch{0};
  std::atomic<std::uint64_t> batch_start{0};
};

struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<server::Runtime> runtime;
  std::optional<server::CompanionState> companion;
  KeyClock keys;
  std::thread reader;
};

Bench& bench() {
  static Bench b;
  static std::once_flag once;
  std::call_once(once, [] {
    char pattern[] = "/tmp/korvanet-deck-bench-XXXXXX";
    b.dir = ::mkdtemp(pattern);
    const auto fifo = b.dir / "journal";
    ::mkfifo(fifo.c_str(), 0600);
    ::setenv("KORVANET_EMULATION_JOURNAL", fifo.c_str(), 1);
    ::setenv("KORVANET_CONFIG_DIR", b.dir.c_str(), 1);
    b.reader = std::thread([fifo] {
      // Read and write: the keyboard opens and closes the journal per record, and a reader that
      // is also a writer never sees the end of the stream between two of them.
      std::FILE* in = std::fopen(fifo.c_str(), "r+b");
      char line[512];
      while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
        const auto n = b.keys.records.fetch_add(1) + 1;
        if (n == b.keys.batch_start.load() + 1) b.keys.first_of_batch.store(Clock::now().time_since_epoch().count());
      }
    });
    b.reader.detach();
    b.runtime = std::make_unique<server::Runtime>();
    b.companion.emplace(server::build_companion_state({b.dir}).value());
    if (!deck::install_deck(b.companion->app, b.dir)) std::abort();
    b.companion->app.dispatcher = companion::build_dispatcher();
    auto& s = *b.companion->app.state->lock_or_fatal();
    for (int i = 0; i < kSenders; ++i) {
      s.paired_devices["sender-" + std::to_string(i)] = security::Device{"d", "Phone", "ios", "t", {}, {}, {}};
    }
  });
  return b;
}

// The default deck's "copy" button: one hotkey action (primary+c), four key records.
const std::string kPress = R"({"type":"button.invoke","buttonId":"copy"})";

// A relative pointer move as a device sends it over its WebSocket.
const std::string kMove = R"({"type":"trackpad.event","event":"move","dx":3.5,"dy":-1.25,"dt":8})";

void dispatch(Bench& b, const std::string& token, const std::string& text = kPress) {
  boost::asio::co_spawn(b.runtime->io(), server::handle_device_message({b.companion->app, token, text, false}),
                        boost::asio::use_future)
      .get();
}

void BM_ButtonInvoke(benchmark::State& state) {
  Bench& b = bench();
  const std::string token = "sender-" + std::to_string(state.thread_index());
  for (auto _ : state) dispatch(b, token);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ButtonInvoke)->Threads(1)->Threads(kSenders)->UseRealTime();

void BM_ButtonInvokeToFirstKey(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    const auto before = b.keys.records.load();
    b.keys.batch_start.store(before);
    const auto start = Clock::now();
    dispatch(b, "sender-0");
    while (b.keys.records.load() < before + 4) std::this_thread::yield();
    const auto first = Clock::time_point(Clock::duration(b.keys.first_of_batch.load()));
    state.SetIterationTime(std::chrono::duration<double>(first - start).count());
  }
}
BENCHMARK(BM_ButtonInvokeToFirstKey)->UseManualTime()->Unit(benchmark::kMicrosecond);

// "button.invoke" and "deck.page.select" latency while another thread keeps pairing devices, each
// pairing a change of "paired-devices.json" written and flushed to disk.
void BM_DeckWhilePairing(benchmark::State& state) {
  Bench& b = bench();
  const std::string text = state.range(0) == 0 ? kPress : R"({"type":"deck.page.select","pageId":"main"})";
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> pairings{0};
  std::thread pairing([&] {
    for (std::uint64_t n = 0; !stop.load(); ++n) {
      (void)server::change_paired_devices(b.companion->app, [n](server::ServerState& s) {
        s.paired_devices["pairing-" + std::to_string(n % 16)] =
            security::Device{"p", "Tablet", "android", "t", {}, {}, {}};
        return true;
      });
      pairings.fetch_add(1);
    }
  });
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    dispatch(b, "sender-0", text);
    latencies.push_back(bench::micros(Clock::now() - start));
  }
  stop.store(true);
  pairing.join();
  state.counters["p50_us"] = bench::percentile(latencies, 0.5);
  state.counters["p99_us"] = bench::percentile(latencies, 0.99);
  state.counters["pairings"] = static_cast<double>(pairings.load());
}
BENCHMARK(BM_DeckWhilePairing)->ArgName("page_select")->Arg(0)->Arg(1)->Iterations(2000)->UseRealTime();

// Registered last: the worker's pointer records go to the same journal the key clock counts.
void BM_TrackpadMove(benchmark::State& state) {
  Bench& b = bench();
  const std::string token = "sender-" + std::to_string(state.thread_index());
  for (auto _ : state) dispatch(b, token, kMove);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackpadMove)->Threads(1)->Threads(kSenders)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
