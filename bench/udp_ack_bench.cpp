// Trackpad datagram to "SBTA" on loopback, four devices at 1 kHz each, beside a one-thread Asio UDP
// responder on the same libraries, in the same run: the round-trip p50 and p99 of each round, and
// the heap allocations per datagram of the whole process (the driver's own threads left out), and
// the CPU time a datagram and the wake-ups a second of the serving threads on each side. The
// listener runs as the server start runs it, with the companion state's trackpad worker behind it.
// Binds UDP ports, so it runs inside tests/e2e/isolated.sh:
//   tests/e2e/isolated.sh build/release/bench/udp_ack_bench [seconds per round] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "hub/companion_state.hpp"
#include "input/sbt2_builder.hpp"
#include "input/trackpad_udp_listener.hpp"

#include "input/input_subsystem.hpp"
#include "latency_stats.hpp"
#include "thread_use.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};
thread_local bool driver_thread = false;

void count_allocation() {
  if (!driver_thread) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Every heap allocation of the process is counted, C and C++ alike: operator new ends in malloc.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
  count_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  count_allocation();
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count_allocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  count_allocation();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
}

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using korvanet::bench::micros;
using korvanet::bench::percentile;
using korvanet::bench::thread_use;

constexpr std::uint16_t kOursPort = 4478;
constexpr std::uint16_t kPeerPort = 4479;
constexpr int kDevices = 4;
constexpr int kRate = 1000;

// The peer: one thread, receive and answer "SBTA" to whatever arrives, the answer sent at once
// from the receiving thread as the listener sends it.
asio::awaitable<void> responder(udp::socket& socket) {
  std::array<unsigned char, 2048> buffer{};
  static constexpr std::array<unsigned char, 4> kAck = {'S', 'B', 'T', 'A'};
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  udp::endpoint sender;
  for (;;) {
    auto [error, size] =
        co_await socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    socket.send_to(asio::buffer(kAck), sender, 0, ec);
  }
}

// One device: a move every millisecond for `seconds`, each waited for; the round trips in us.
void device(std::uint16_t port, const std::string& token, int seconds, std::vector<double>& round_trips,
            std::atomic<long>& sent_total) {
  driver_thread = true;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const int count = seconds * kRate;
  std::vector<std::vector<std::uint8_t>> prepared;
  prepared.reserve(static_cast<std::size_t>(count));
  static std::atomic<std::uint64_t> seq{1'000'000};
  for (int i = 0; i < count; ++i) {
    prepared.push_back(korvanet::testing::sbt2({.kind = 2, .seq = seq++, .dx = 1.0f, .dy = 0.5f, .token = token}));
  }
  round_trips.reserve(static_cast<std::size_t>(count));
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + period * i);
    const auto& d = prepared[static_cast<std::size_t>(i)];
    const auto at = Clock::now();
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sent_total.fetch_add(1, std::memory_order_relaxed);
    char reply[8];
    if (::recv(fd, reply, sizeof reply, 0) == 4) round_trips.push_back(micros(Clock::now() - at));
  }
  ::close(fd);
}

// Thread names as the kernel keeps them (15 characters): ours covers the listener
// "korvanet-trackpad-udp" and the worker "korvanet-trackpad".
constexpr const char* kOurThreads = "korvanet-trackp";
constexpr const char* kPeerThread = "peer-responder";

struct Round {
  double p50 = 0;
  double p99 = 0;
  double answered = 0;
  double allocations_per_datagram = 0;
  double cpu_us_per_datagram = 0;
  double wakeups_per_second = 0;
};

Round run_round(std::uint16_t port, const char* threads, const std::vector<std::string>& tokens, int seconds) {
  std::vector<std::vector<double>> trips(tokens.size());
  std::atomic<long> sent{0};
  const auto before = allocations.load();
  const auto use_before = thread_use(threads);
  const auto start = Clock::now();
  std::vector<std::thread> devices;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    devices.emplace_back(device, port, std::cref(tokens[i]), seconds, std::ref(trips[i]), std::ref(sent));
  }
  for (auto& d : devices) d.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto counted = allocations.load() - before;
  const auto use_after = thread_use(threads);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& t : trips) all.insert(all.end(), t.begin(), t.end());
  Round r;
  r.p50 = percentile(all, 0.50);
  r.p99 = percentile(all, 0.99);
  r.answered = static_cast<double>(all.size()) / static_cast<double>(std::max<long>(1, sent.load()));
  const double datagrams = static_cast<double>(std::max<long>(1, sent.load()));
  r.allocations_per_datagram = static_cast<double>(counted) / datagrams;
  r.cpu_us_per_datagram = (use_after.cpu_ns - use_before.cpu_ns) / 1000.0 / datagrams;
  r.wakeups_per_second = (use_after.sleeps - use_before.sleeps) / elapsed;
  return r;
}

struct Figures {
  std::vector<double> v;
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double max() const { return *std::max_element(v.begin(), v.end()); }
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  driver_thread = true;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = std::max(3, argc > 2 ? std::atoi(argv[2]) : 3);
  std::printf("load average at the start: %s (%u cores)\n", load_average().c_str(),
              std::thread::hardware_concurrency());

  const auto dir = std::filesystem::temp_directory_path() / ("korvanet-udp-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    korvanet::server::Runtime runtime;
    auto companion = korvanet::server::build_companion_state({dir});
    if (!companion) {
      std::fprintf(stderr, "%s\n", companion.error().c_str());
      return 1;
    }
    if (auto installed = korvanet::input::install_input(companion->app); !installed) {
      std::fprintf(stderr, "%s\n", installed.error().c_str());
      return 1;
    }
    korvanet::server::AppState app = companion->app;
    std::vector<std::string> tokens;
    for (int i = 0; i < kDevices; ++i) {
      tokens.emplace_back(std::size_t{64}, static_cast<char>('a' + i));
      app.state->lock_or_fatal()->paired_devices[tokens.back()] =
          korvanet::security::Device{"bench", "Phone", "ios", "p", "2000-01-01T00:00:00.000Z", false, {}};
    }
    asio::co_spawn(runtime.io(),
                   korvanet::input::run_trackpad_udp_listener(app, "127.0.0.1:" + std::to_string(kOursPort)),
                   asio::detached);

    asio::io_context peer_io(1);
    udp::socket peer_socket(peer_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), kPeerPort));
    asio::co_spawn(peer_io, responder(peer_socket), asio::detached);
    std::thread peer([&peer_io] {
      ::pthread_setname_np(::pthread_self(), kPeerThread);
      peer_io.run();
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run_round(kOursPort, kOurThreads, tokens, 1);  // warm-up: the listener keeps each device's token
    run_round(kPeerPort, kPeerThread, tokens, 1);

    Figures ours_p50, ours_p99, peer_p50, peer_p99, ours_allocs, peer_allocs, ours_answered, peer_answered, ours_cpu,
        peer_cpu, ours_wakeups, peer_wakeups;
    for (int r = 0; r < rounds; ++r) {
      const auto ours = run_round(kOursPort, kOurThreads, tokens, seconds);
      const auto other = run_round(kPeerPort, kPeerThread, tokens, seconds);
      ours_cpu.v.push_back(ours.cpu_us_per_datagram);
      peer_cpu.v.push_back(other.cpu_us_per_datagram);
      ours_wakeups.v.push_back(ours.wakeups_per_second);
      peer_wakeups.v.push_back(other.wakeups_per_second);
      ours_p50.v.push_back(ours.p50);
      ours_p99.v.push_back(ours.p99);
      ours_allocs.v.push_back(ours.allocations_per_datagram);
      ours_answered.v.push_back(ours.answered);
      peer_p50.v.push_back(other.p50);
      peer_p99.v.push_back(other.p99);
      peer_answered.v.push_back(other.answered);
      peer_allocs.v.push_back(other.allocations_per_datagram);
    }
    std::printf("%d devices x %d Hz, %d rounds of %d s; min / median / max\n", kDevices, kRate, rounds, seconds);
    const auto row = [](const char* what, const Figures& o, const Figures& p) {
      std::printf(
          "%-26s ours %7.1f / %7.1f / %7.1f  peer %7.1f / %7.1f / %7.1f us  ratio of medians %.2f, of maxima %.2f\n",
          what, o.min(), o.median(), o.max(), p.min(), p.median(), p.max(), o.median() / p.median(), o.max() / p.max());
    };
    row("datagram -> \"SBTA\" p50", ours_p50, peer_p50);
    row("datagram -> \"SBTA\" p99", ours_p99, peer_p99);
    const auto use_row = [](const char* what, const char* unit, const Figures& o, const Figures& p) {
      std::printf("%-26s ours %7.2f / %7.2f / %7.2f  peer %7.2f / %7.2f / %7.2f %s  ratio of medians %.2f\n", what,
                  o.min(), o.median(), o.max(), p.min(), p.median(), p.max(), unit, o.median() / p.median());
    };
    use_row("CPU a datagram", "us", ours_cpu, peer_cpu);
    use_row("sleeps (wake-ups)", "/s", ours_wakeups, peer_wakeups);
    std::printf("answered: ours %.4f, peer %.4f of the datagrams sent (median)\n", ours_answered.median(),
                peer_answered.median());
    std::printf("heap allocations per datagram, whole process: ours %.2f / %.2f / %.2f  peer %.2f / %.2f / %.2f\n",
                ours_allocs.min(), ours_allocs.median(), ours_allocs.max(), peer_allocs.min(), peer_allocs.median(),
                peer_allocs.max());
    std::printf("load average at the end: %s\n", load_average().c_str());

    peer_io.stop();
    peer.join();
    runtime.io().stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
