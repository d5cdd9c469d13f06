// Load driver for device WebSocket sessions: the server runs in this process on loopback, the
// devices are Beast clients. Beside it runs its peer, a minimal Beast broadcast server on the same
// libraries and as many threads (one text, one shared buffer, a write queue per session), driven
// the same way in the same run. It measures
//   - broadcast-to-device latency (p50, p99) and delivered messages per second with 1, 8 and 32
//     connected sessions, over rounds, as min / median / max and the ratio to the peer's median,
//   - what each delivery costs the server's worker threads: CPU time and sleeps (wake-ups), which
//     a machine loaded by other work disturbs less than the rates,
//   - the time from the upgrade request to the received snapshot,
//   - the resident memory one open session adds (server and client side together),
//   - the resident memory and the heap in use after 1,000 and 10,000 connect, snapshot and close
//     cycles.
// The cycles run twice: with the environment's allocator settings, then in a second process with
// those scripts/run-headless.sh sets. Run it inside a private network namespace ("memory" as the
// argument runs only the cycles, once, "broadcast" only the broadcasts, "broadcast N" only the
// one-at-a-time rows with N sessions):
//   tests/e2e/isolated.sh build/release/bench/websocket_bench
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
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
#include "in_process_server.hpp"
#include "server/server_start.hpp"

#include "deck/deck_state.hpp"
#include "latency_stats.hpp"
#include "thread_use.hpp"

namespace {

using korvanet::bench::percentile;
using korvanet::bench::thread_use;

using namespace korvanet;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 5200;
constexpr std::uint16_t kPeerPort = 5201;
constexpr int kRounds = 3;
constexpr int kMemorySessions = 256;
// Messages our outbound task lets the kernel hold back at a time (hub/outbound.cpp).
constexpr int kHeldTexts = 16;
constexpr const char* kHeadlessTunables = "glibc.malloc.tcache_count=1";  // as scripts/run-headless.sh sets
// Thread names (as the kernel keeps them, 15 characters at most) of the two servers' workers.
constexpr const char* kOurThreads = "korvanet-runtim";
constexpr const char* kPeerThreads = "peer-worker";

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

// Bytes the allocator has handed out and not taken back, over all arenas: growth here is a leak
// or a table that keeps growing, growth of the resident size alone is the allocator's.
long heap_in_use_kib() { return static_cast<long>(::mallinfo2().uordblks / 1024); }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Opens the session and reads the snapshot; the elapsed time in microseconds.
  double open(int index, std::uint16_t port = kPort) {
    const auto start = Clock::now();
    // 32 sessions a source address, the server's limit for one peer.
    auto& socket = ws.next_layer();
    socket.open(tcp::v4());
    socket.bind({asio::ip::address_v4(0x7F000100u + static_cast<unsigned>(index / 32) + 1), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + device_token(index));
    beast::flat_buffer buffer;
    ws.read(buffer);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
};

struct Server : bench::InProcessServer {
  explicit Server(int paired = kMemorySessions + 64)
      : InProcessServer("korvanet-ws-bench", kPort, [paired](server::ServerState& state) {
          for (int i = 0; i < paired; ++i) {
            state.paired_devices[device_token(i)] =
                security::Device{"id-" + std::to_string(i), "Phone", "ios", "2026-01-01T00:00:00.000Z", {}, {}, {}};
          }
        }) {}
};

// The peer: accepts any "/ws", sends a one-line snapshot, then writes every broadcast text to every
// session from one shared buffer, queued per session on its strand.
class BroadcastPeer {
 public:
  BroadcastPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), kPeerPort}) {
    accept();
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), kPeerThreads);
        io_.run();
      });
    }
  }
  ~BroadcastPeer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Sessions opened from now on cork their socket as ours do (see Session::write).
  void set_corking(bool on) { corking_ = on; }

  void broadcast(const nlohmann::json& message) {
    auto text = std::make_shared<const std::string>(message.dump());
    std::lock_guard lock(mutex_);
    std::erase_if(sessions_, [](const std::weak_ptr<Session>& s) { return s.expired(); });
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) {
        asio::post(session->ws.get_executor(), [session, text] { session->send(text); });
      }
    }
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, bool corking) : ws(std::move(socket)), corking(corking) {}
    websocket::stream<beast::tcp_stream> ws;
    std::vector<std::shared_ptr<const std::string>> queue;
    std::size_t head = 0;
    const bool corking;
    bool corked = false;
    int held = 0;
    beast::flat_buffer incoming;

    void send(std::shared_ptr<const std::string> text) {
      queue.push_back(std::move(text));
      if (queue.size() - head == 1) write();
    }
    // With `corking`, as our outbound task does: while more is queued the socket is corked, at most
    // kHeldTexts messages at a time, and uncorked once the queue is seen empty.
    void cork(bool on) {
      if (on == corked) return;
      corked = on;
      const int value = on ? 1 : 0;
      ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }
    void write() {
      if (corking) {
        if (corked && ++held >= kHeldTexts) {
          held = 0;
          cork(false);
        }
        cork(queue.size() - head > 1);
      }
      ws.async_write(asio::buffer(*queue[head]), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        if (++self->head == self->queue.size()) {
          self->queue.clear();
          self->head = 0;
          self->cork(false);
        } else {
          self->write();
        }
      });
    }
    void read() {
      ws.async_read(incoming, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->incoming.clear();
        self->read();
      });
    }
  };

  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      auto session = std::make_shared<Session>(std::move(socket), corking_.load());
      session->ws.async_accept([this, session](beast::error_code accepted) {
        if (accepted) return;
        session->ws.text(true);
        session->send(std::make_shared<const std::string>(R"({"type":"state.snapshot"})"));
        session->read();
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
      });
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::atomic<bool> corking_{false};
};

struct RunFigures {
  double p50 = 0, p99 = 0, deliveries_per_second = 0;
  double cpu_us_per_delivery = 0, sleeps_per_delivery = 0;  // of the server's worker threads
};

// Broadcasts `rounds` windows of `window` messages to `sessions` devices of the server on `port`
// through `send`; every client reads on its own thread. A window is sent only once every client
// has read the previous one, so no session falls behind the broadcast's capacity.
template <typename Send>
RunFigures broadcast_run(std::uint16_t port, const char* threads, int sessions, int rounds, int window, Send send) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < sessions; ++i) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->open(i, port);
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
  const auto use_before = thread_use(threads);
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < window; ++i) {
      const int seq = r * window + i;
      send(nlohmann::json{{"type", "bench"}, {"seq", seq}, {"t", now_ns()}});
    }
    const long target = static_cast<long>((r + 1) * window) * sessions;
    while (delivered.load() < target) std::this_thread::yield();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto use_after = thread_use(threads);
  for (auto& t : readers) t.join();
  for (auto& c : clients) {
    boost::system::error_code ec;
    c->ws.close(websocket::close_code::normal, ec);
  }
  const auto count = static_cast<double>(delivered.load());
  return {percentile(latencies, 0.50), percentile(latencies, 0.99), count / seconds,
          (use_after.cpu_ns - use_before.cpu_ns) / 1000.0 / count, (use_after.sleeps - use_before.sleeps) / count};
}

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// `kRounds` runs of each, alternating ours and the peer's, printed as min / median / max.
template <typename Ours, typename Peer>
void compare(const char* title, int sessions, int rounds, int window, Ours ours, Peer peer) {
  std::vector<double> our_rate, our_p99, peer_rate, peer_p99, our_p50, peer_p50, our_cpu, peer_cpu, our_sleeps,
      peer_sleeps;
  for (int r = 0; r < kRounds; ++r) {
    const auto a = broadcast_run(kPort, kOurThreads, sessions, rounds, window, ours);
    const auto b = broadcast_run(kPeerPort, kPeerThreads, sessions, rounds, window, peer);
    our_rate.push_back(a.deliveries_per_second);
    our_p50.push_back(a.p50);
    our_p99.push_back(a.p99);
    our_cpu.push_back(a.cpu_us_per_delivery);
    our_sleeps.push_back(a.sleeps_per_delivery);
    peer_rate.push_back(b.deliveries_per_second);
    peer_p50.push_back(b.p50);
    peer_p99.push_back(b.p99);
    peer_cpu.push_back(b.cpu_us_per_delivery);
    peer_sleeps.push_back(b.sleeps_per_delivery);
  }
  const auto print = [](const char* who, Spread rate, Spread p50, Spread p99, Spread cpu, Spread sleeps) {
    std::printf(
        "  %-5s %8.0f / %8.0f / %8.0f deliveries/s   p50 %7.1f / %7.1f / %7.1f us   p99 %8.1f / %8.1f / %8.1f us\n"
        "        worker CPU %5.2f / %5.2f / %5.2f us and sleeps %5.2f / %5.2f / %5.2f per delivery\n",
        who, rate.min, rate.median, rate.max, p50.min, p50.median, p50.max, p99.min, p99.median, p99.max, cpu.min,
        cpu.median, cpu.max, sleeps.min, sleeps.median, sleeps.max);
  };
  const auto ours_rate = spread(our_rate), peers_rate = spread(peer_rate);
  const auto ours_cpu = spread(our_cpu), peers_cpu = spread(peer_cpu);
  std::printf("%s, %d sessions (ratio of medians %.2fx; worker CPU per delivery %.2fx the peer's)\n", title, sessions,
              ours_rate.median / peers_rate.median, ours_cpu.median / peers_cpu.median);
  print("ours", ours_rate, spread(our_p50), spread(our_p99), ours_cpu, spread(our_sleeps));
  print("peer", peers_rate, spread(peer_p50), spread(peer_p99), peers_cpu, spread(peer_sleeps));
}

}  // namespace

int main(int argc, char** argv) {
  // "memory" runs only the first part, "broadcast" only the broadcasts.
  const bool memory_only = argc > 1 && std::string(argv[1]) == "memory";
  const bool broadcast_only = argc > 1 && std::string(argv[1]) == "broadcast";
  // "broadcast N" runs only the one-at-a-time rows with N sessions, for a profiler.
  const int only_sessions = broadcast_only && argc > 2 ? std::atoi(argv[2]) : 0;
  if (argc > 2 && (only_sessions < 1 || only_sessions > kMemorySessions)) {
    std::fprintf(stderr, "sessions: 1 to %d\n", kMemorySessions);
    return 2;
  }
  if (!broadcast_only) {
    // First, while the process is fresh: what a long run of short sessions leaves behind, with a
    // household's four paired devices (the device list each connect and close broadcasts stays small).
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::printf("-- resident memory over connect, snapshot and close cycles (GLIBC_TUNABLES %s)\n",
                tunables ? tunables : "unset");
    {
      Server small(4);
      const auto cycle = [] {
        Client c;
        c.open(0);
        boost::system::error_code ec;
        c.ws.close(websocket::close_code::normal, ec);
        beast::flat_buffer buffer;
        while (!ec) c.ws.read(buffer, ec);  // until the server's close answer
      };
      cycle();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const long first = resident_kib(), first_heap = heap_in_use_kib();
      for (int i = 1; i < 1000; ++i) cycle();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const long thousand = resident_kib(), thousand_heap = heap_in_use_kib();
      for (int i = 1000; i < 10000; ++i) cycle();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const long ten_thousand = resident_kib(), ten_thousand_heap = heap_in_use_kib();
      std::printf("rss after the first cycle %ld KiB; after 1,000 %+ld KiB; after 10,000 %+ld KiB\n", first,
                  thousand - first, ten_thousand - first);
      std::printf("heap in use after the first cycle %ld KiB; after 1,000 %+ld KiB; after 10,000 %+ld KiB\n",
                  first_heap, thousand_heap - first_heap, ten_thousand_heap - first_heap);
    }
    if (memory_only) return 0;
    // The same, as scripts/run-headless.sh starts the program: glibc's per-thread cache bounded.
    std::fflush(stdout);
    if (!tunables) {
      const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
      const auto command = "GLIBC_TUNABLES=" + std::string(kHeadlessTunables) + " '" + self + "' memory";
      if (std::system(command.c_str()) != 0) std::printf("the run with GLIBC_TUNABLES failed\n");
    }
  }

  Server server;
  BroadcastPeer peer;
  const auto ours = [&](const nlohmann::json& m) { server::broadcast_message(*server.app, m); };
  const auto peers = [&](const nlohmann::json& m) { peer.broadcast(m); };
  // Like for like first: with one message in flight neither side has anything to gather.
  std::printf("-- broadcast to device, one message at a time (like for like), min / median / max of %d rounds\n",
              kRounds);
  if (only_sessions > 0) {
    compare("one at a time", only_sessions, 2000, 1, ours, peers);
    return 0;
  }
  for (int sessions : {1, 8, 32}) compare("one at a time", sessions, 2000, 1, ours, peers);
  std::printf(
      "-- broadcast to device, windows of 64 messages: ours gathers what is queued for a session into\n"
      "   one write, the peer writes each message by itself\n");
  for (int sessions : {1, 8, 32}) compare("windows of 64", sessions, 200, 64, ours, peers);
  std::printf("-- the same, the peer corking its socket while more is queued as ours does (like for like)\n");
  peer.set_corking(true);
  for (int sessions : {1, 8, 32}) compare("windows of 64, both corking", sessions, 200, 64, ours, peers);
  peer.set_corking(false);
  if (broadcast_only) return 0;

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
