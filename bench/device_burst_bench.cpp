// Load driver for the device broadcast under two strains:
//   - "burst N [S]": N devices of 1,000 paired ones connect to a server in this process (plain
//     WebSocket on loopback), at once or paced evenly over S seconds; each client reads everything as
//     it comes. It reports the bytes and messages the clients received, the device lists (snapshot
//     or devices patch) among them, the time from the first connect to the last byte and until every
//     client's last list shows all N connected, how many sessions the server ended, and how many
//     clients' last device list shows all N connected.
//   - "queue": 200 messages of 3.9 MB addressed to one device whose session never reads, then the
//     session ends: the heap in use while it stalls, after it ended, and after one more message
//     for that device.
// Run it inside a private network namespace:
//   tests/e2e/isolated.sh build/release/bench/korvanet_device_burst_bench burst 1000 60
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
#include "deck/deck_state.hpp"
#include "hub/companion_state.hpp"
#include "hub/device_connections.hpp"
#include "in_process_server.hpp"
#include "server/server_start.hpp"

namespace {

using namespace korvanet;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 5210;
constexpr int kPaired = 1000;
constexpr int kClientThreads = 4;
constexpr auto kQuiet = std::chrono::seconds(2);
constexpr auto kLongQuiet = std::chrono::seconds(60);
constexpr auto kDeadline = std::chrono::seconds(600);

std::string device_token(int i) {
  std::string t = std::to_string(i);
  return std::string(64 - t.size(), 'd') + t;
}

long heap_in_use_kib() { return static_cast<long>(::mallinfo2().uordblks / 1024); }

struct Server : bench::InProcessServer {
  Server()
      : InProcessServer("korvanet-burst-bench", kPort, [](server::ServerState& state) {
          for (int i = 0; i < kPaired; ++i) {
            // Names and models as phones report them, so the list weighs what a household's would.
            state.paired_devices[device_token(i)] =
                security::Device{"3f1c9a2e-7b44-4d0e-9a55-" + std::to_string(100000000000 + i),
                                 "Phone " + std::to_string(i) + " of the family's devices",
                                 i % 2 ? "ios" : "android",
                                 "2026-01-01T00:00:00.000Z",
                                 {},
                                 {},
                                 {}};
          }
          server::refresh_snapshot_devices(state);
        }) {}
};

struct Totals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> list_bytes{0};
  std::atomic<std::uint64_t> lists{0};
  std::atomic<int> opened{0};
  std::atomic<int> failed{0};
  std::atomic<int> ended{0};
  std::atomic<std::int64_t> last_byte_ns{0};
};

std::int64_t since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, int index, Totals& totals, Clock::time_point start)
      : ws_(asio::make_strand(io)), index_(index), totals_(totals), start_(start) {}

  void open() {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    // 32 sessions a source address, the server's limit for one peer.
    if (!ec) socket.bind({asio::ip::address_v4(0x7F000100u + static_cast<unsigned>(index_ / 32) + 1), 0}, ec);
    if (ec) return fail();
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint{asio::ip::make_address("127.0.0.1"), kPort}, [self = shared_from_this()](beast::error_code e) {
          if (e) return self->fail();
          self->ws_.async_handshake("127.0.0.1:" + std::to_string(kPort), "/ws?token=" + device_token(self->index_),
                                    [self](beast::error_code h) {
                                      if (h) return self->fail();
                                      ++self->totals_.opened;
                                      self->read();
                                    });
        });
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  // Phones shown connected in the last list this client received (snapshot or devices patch); the
  // desktop page's own entry is not one of the burst's.
  std::size_t connected_in_last_list() const {
    std::lock_guard lock(mutex_);
    const auto message = nlohmann::json::parse(last_list_, nullptr, false);
    if (message.is_discarded()) return 0;
    const auto* state = message.contains("state") ? &message["state"] : &message;
    if (!state->contains("devices")) return 0;
    std::size_t connected = 0;
    for (const auto& device : (*state)["devices"]) {
      connected += device.value("platform", "") != "desktop" && device.value("isConnected", false);
    }
    return connected;
  }
  bool ended() const { return ended_.load(); }
  // When the last device list arrived, in nanoseconds from the start.
  std::int64_t last_list_ns() const {
    std::lock_guard lock(mutex_);
    return last_list_ns_;
  }

 private:
  void fail() {
    ++totals_.failed;
    ended_ = true;
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        if (!self->closing_) ++self->totals_.ended;
        self->ended_ = true;
        return;
      }
      self->totals_.bytes += n;
      ++self->totals_.messages;
      self->totals_.last_byte_ns.store(since(self->start_));
      const auto* data = static_cast<const char*>(self->buffer_.cdata().data());
      const std::string_view text(data, self->buffer_.size());
      if (text.find(R"("devices":[)") != std::string_view::npos) {
        self->totals_.list_bytes += n;
        ++self->totals_.lists;
        std::lock_guard lock(self->mutex_);
        self->last_list_.assign(text);
        self->last_list_ns_ = since(self->start_);
      }
      self->buffer_.clear();
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  const int index_;
  Totals& totals_;
  const Clock::time_point start_;
  beast::flat_buffer buffer_;
  mutable std::mutex mutex_;
  std::string last_list_;
  std::int64_t last_list_ns_ = 0;
  std::atomic<bool> ended_{false};
  bool closing_ = false;
};

int run_burst(int sessions, double pace_seconds) {
  Server server;
  std::size_t list_bytes = 0;
  {
    auto guard = server.app->state->lock_or_fatal();
    list_bytes = server::devices_patch_message(guard->snapshot.devices).dump().size();
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { io.run(); });
  Totals totals;
  const auto start = Clock::now();
  std::vector<std::shared_ptr<Client>> clients;
  const auto spacing = std::chrono::duration<double>(pace_seconds / sessions);
  for (int i = 0; i < sessions; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(spacing * i));
    clients.push_back(std::make_shared<Client>(io, i, totals, start));
    clients.back()->open();
  }
  const double last_connect = static_cast<double>(since(start)) / 1e9;
  // Until every client is in (or refused) and nothing more arrives for a while: 2 s once every open
  // client's last list shows all connected (device lists may be spaced further apart than that),
  // else a minute.
  auto all_lists_full = [&] {
    for (const auto& c : clients) {
      if (!c->ended() && c->connected_in_last_list() != static_cast<std::size_t>(sessions)) return false;
    }
    return true;
  };
  auto checked_full = Clock::time_point{};
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto elapsed = std::chrono::nanoseconds(since(start));
    if (elapsed > kDeadline) {
      std::printf("deadline of %lld s reached\n", static_cast<long long>(kDeadline.count()));
      break;
    }
    const bool all_in = totals.opened.load() + totals.failed.load() >= sessions;
    const auto last = std::chrono::nanoseconds(totals.last_byte_ns.load());
    if (!all_in || elapsed - last <= kQuiet) continue;
    if (elapsed - last > kLongQuiet) break;
    if (Clock::now() - checked_full > kQuiet) {
      if (all_lists_full()) break;
      checked_full = Clock::now();
    }
  }
  const double seconds = static_cast<double>(totals.last_byte_ns.load()) / 1e9;
  int full_lists = 0;
  int open = 0;
  std::int64_t all_full_ns = 0;
  for (const auto& c : clients) {
    if (!c->ended()) ++open;
    if (!c->ended() && c->connected_in_last_list() == static_cast<std::size_t>(sessions)) {
      ++full_lists;
      all_full_ns = std::max(all_full_ns, c->last_list_ns());
    }
  }
  const double all_full = static_cast<double>(all_full_ns) / 1e9;
  std::printf(
      "burst of %d connections over %.1f s, %d paired devices (device list %zu bytes):\n"
      "  received %.3f GB in %llu messages, %.2f s from the first connect to the last byte\n"
      "  device lists: %.3f GB, %.1f per session; sessions opened %d, refused %d, ended by the server %d, "
      "still open %d;\n"
      "  clients whose last device list shows all %d connected: %d, the last of them at %.2f s (%.2f s after the "
      "last connect)\n",
      sessions, last_connect, kPaired, list_bytes, static_cast<double>(totals.bytes.load()) / 1e9,
      static_cast<unsigned long long>(totals.messages.load()), seconds,
      static_cast<double>(totals.list_bytes.load()) / 1e9, static_cast<double>(totals.lists.load()) / sessions,
      totals.opened.load(), totals.failed.load(), totals.ended.load(), open, sessions, full_lists, all_full,
      all_full - last_connect);
  for (auto& c : clients) c->close();
  work.reset();
  for (auto& t : threads) t.join();
  clients.clear();
  return 0;
}

int run_queue() {
  constexpr int kMessages = 200;
  constexpr std::size_t kPayload = 3'900'000;
  std::optional<server::DeviceBroadcast> broadcast(std::in_place);
  const std::string big =
      R"({"data":")" + std::string(kPayload, 'x') + R"(","targetToken":"computer","type":"computer.route"})";
  const long before = heap_in_use_kib();
  std::optional<server::DeviceReceiver> stalled(broadcast->subscribe_device("computer"));
  for (int i = 0; i < kMessages; ++i) broadcast->send(big);
  const long stalling = heap_in_use_kib();
  stalled.reset();  // its session ended
  const long after_end = heap_in_use_kib();
  broadcast->send(big);
  const long after_next = heap_in_use_kib();
  std::printf(
      "%d messages of %.1f MB for a device whose session does not read:\n"
      "  heap held while it stalls %.1f MB, after its session ended %.1f MB, after one more message for it %.1f MB\n",
      kMessages, static_cast<double>(big.size()) / 1e6, (stalling - before) / 1024.0, (after_end - before) / 1024.0,
      (after_next - before) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "queue") return run_queue();
  if (mode == "burst") {
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 200;
    const double pace_seconds = argc > 3 ? std::atof(argv[3]) : 0.0;
    if (sessions < 1 || sessions > kPaired) {
      std::fprintf(stderr, "sessions: 1 to %d\n", kPaired);
      return 2;
    }
    if (pace_seconds < 0 || pace_seconds > 3600) {
      std::fprintf(stderr, "seconds: 0 to 3600\n");
      return 2;
    }
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return run_burst(sessions, pace_seconds);
  }
  std::fprintf(stderr, "usage: %s burst N [SECONDS] | queue\n", argv[0]);
  return 2;
}
