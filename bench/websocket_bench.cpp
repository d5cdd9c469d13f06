// Load driver for device WebSocket sessions: the server runs in this process on loopback, the
// devices are Beast clients. It measures
//   - broadcast-to-device latency (p50, p99) and delivered messages per second with 1, 8 and 32
//     connected sessions,
//   - the time from the upgrade request to the received snapshot,
//   - the resident memory one open session adds (server and client side together).
// Run it inside a private network namespace:
//   tests/e2e/isolated.sh build/release/bench/websocket_bench
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "async/runtime.hpp"
#include "companion/companion.hpp"
#include "hub/companion_state.hpp"
#include "hub/server_start.hpp"

#include "latency_stats.hpp"

namespace {

using korvanet::bench::percentile;

using namespace korvanet;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 5200;
constexpr int kMemorySessions = 256;

std::string device_token(int i) {
  std::string t = std::to_string(i);
  return std::string(64 - t.size(), 'd') + t;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Opens the session and reads the snapshot; the elapsed time in microseconds.
  double open(int index) {
    const auto start = Clock::now();
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), kPort});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(kPort), "/ws?token=" + device_token(index));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
};

struct Server {
  std::filesystem::path dir;
  server::Runtime runtime;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(runtime.io());
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  std::optional<server::AppState> app;
  std::future<Status> done;

  Server() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvanet-ws-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    ::setenv("KORVANET_CONFIG_DIR", pattern.c_str(), 1);
    auto built = server::build_companion_state({dir});
    if (!built) std::abort();
    app = built->app;
    {
      auto guard = app->state->lock_or_fatal();
      for (int i = 0; i < kMemorySessions + 64; ++i) {
        guard->paired_devices[device_token(i)] =
            security::Device{"id-" + std::to_string(i), "Phone", "ios", "2026-01-01T00:00:00.000Z", {}, {}, {}};
      }
    }
    auto ready = std::make_shared<std::atomic<bool>>(false);
    done = asio::co_spawn(strand,
                          server::serve_companion(std::move(*built), "127.0.0.1:" + std::to_string(kPort), ready,
                                                  companion::server_services()),
                          asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    for (int i = 0; i < 1000 && !ready->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ready->load()) std::abort();
  }
  ~Server() {
    asio::post(strand, [s = signal] { s->emit(asio::cancellation_type::terminal); });
    (void)done.get();
    std::filesystem::remove_all(dir);
  }
};

// Broadcasts `rounds` windows of `window` messages to `sessions` devices; every client reads on
// its own thread. A window is sent only once every client has read the previous one, so no
// session falls behind the broadcast's capacity.
void broadcast_run(Server& server, int sessions, int rounds, int window) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < sessions; ++i) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->open(i);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connect patches drained
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<long> delivered{0};
  std::vector<std::thread> readers;
  const int total = rounds * window;
  for (auto& c : clients) {
    readers.emplace_back([&, client = c.get()] {
      std::vector<double> mine;
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        boost::system::error_code ec;
        client->ws.read(buffer, ec);
        if (ec) break;
        const auto received = now_ns();
        const auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        if (!message.is_object() || message.value("type", "") != "bench") continue;
        mine.push_back(static_cast<double>(received - message.at("t").get<std::int64_t>()) / 1000.0);
        ++delivered;
        if (message.at("seq").get<int>() == total - 1) break;
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < window; ++i) {
      const int seq = r * window + i;
      server::broadcast_message(*server.app, {{"type", "bench"}, {"seq", seq}, {"t", now_ns()}});
    }
    const long target = static_cast<long>((r + 1) * window) * sessions;
    while (delivered.load() < target) std::this_thread::yield();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : readers) t.join();
  std::printf("sessions %2d: latency p50 %8.1f us  p99 %8.1f us   %9.0f deliveries/s  %8.0f broadcasts/s\n", sessions,
              percentile(latencies, 0.50), percentile(latencies, 0.99), static_cast<double>(delivered.load()) / seconds,
              static_cast<double>(total) / seconds);
  for (auto& c : clients) {
    boost::system::error_code ec;
    c->ws.close(websocket::close_code::normal, ec);
  }
}

// Paced single messages: the latency of one broadcast when nothing else is queued.
void paced_latency(Server& server, int sessions, int count) { broadcast_run(server, sessions, count, 1); }

}  // namespace

int main() {
  Server server;
  std::printf("-- broadcast to device, windows of 64 messages\n");
  for (int sessions : {1, 8, 32}) broadcast_run(server, sessions, 200, 64);
  std::printf("-- broadcast to device, one message at a time\n");
  for (int sessions : {1, 8, 32}) paced_latency(server, sessions, 2000);

  std::printf("-- upgrade request to snapshot received\n");
  {
    std::vector<double> times;
    for (int i = 0; i < 300; ++i) {
      Client c;
      times.push_back(c.open(i % 32));
      boost::system::error_code ec;
      c.ws.close(websocket::close_code::normal, ec);
    }
    std::printf("connect: p50 %8.1f us  p99 %8.1f us\n", percentile(times, 0.5), percentile(times, 0.99));
  }

  std::printf("-- resident memory per open session (%d sessions)\n", kMemorySessions);
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = resident_kib();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kMemorySessions; ++i) {
      clients.push_back(std::make_unique<Client>());
      clients.back()->open(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = resident_kib();
    std::printf("rss before %ld KiB, after %ld KiB: %.1f KiB per session\n", before, after,
                static_cast<double>(after - before) / kMemorySessions);
    for (auto& c : clients) {
      boost::system::error_code ec;
      c->ws.close(websocket::close_code::normal, ec);
    }
  }
  return 0;
}
