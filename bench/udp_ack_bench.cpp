// Trackpad datagram to "SBTA" on loopback, four devices at 1 kHz each, beside a one-thread Asio UDP
// responder on the same libraries that answers the same way (at once, from the receiving thread),
// the two served in turns of half a second in each round: the round-trip p50 and p99 of each round
// and the ratio of ours to the peer's in the same round, the heap allocations (malloc and operator
// new) per datagram of the whole process (the driver's own threads left out), and the CPU time a
// datagram and the wake-ups a second of the serving threads on each side, ours split into the
// listener and the trackpad worker. The listener runs as the server start runs it, with the
// companion state's trackpad worker behind it. Binds UDP ports, so it runs inside
// tests/e2e/isolated.sh:
//   tests/e2e/isolated.sh build/release/bench/udp_ack_bench [seconds a side per round] [rounds]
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
#include <set>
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

// Every heap allocation of the process, C and C++ alike, is counted (malloc_interpose.cpp).
extern "C" void korvanet_bench_on_allocation() { count_allocation(); }

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using korvanet::bench::micros;
using korvanet::bench::percentile;
using korvanet::bench::ThreadUse;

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

// One device: `count` moves, one a millisecond, each waited for; the round trips in us.
void device(std::uint16_t port, const std::string& token, int count, std::vector<double>& round_trips,
            std::atomic<long>& sent_total) {
  driver_thread = true;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<std::vector<std::uint8_t>> prepared;
  prepared.reserve(static_cast<std::size_t>(count));
  static std::atomic<std::uint64_t> seq{1'000'000};
  for (int i = 0; i < count; ++i) {
    prepared.push_back(korvanet::testing::sbt2({.kind = 2, .seq = seq++, .dx = 1.0f, .dy = 0.5f, .token = token}));
  }
  round_trips.reserve(round_trips.size() + static_cast<std::size_t>(count));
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

// Thread names as the kernel keeps them (15 characters): the listener "korvanet-trackpad-udp" and
// the worker "korvanet-trackpad" look alike there, so they are told apart by thread id.
constexpr const char* kOurThreads = "korvanet-trackp";
constexpr const char* kPeerThread = "peer-responder";

using ThreadIds = std::set<std::string>;

// The ids of this process's threads whose kernel name starts with `prefix`.
ThreadIds thread_ids(const std::string& prefix) {
  ThreadIds ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ids.insert(task.path().filename().string());
  }
  return ids;
}

// CPU time and voluntary sleeps of the given threads, summed (as bench/thread_use.hpp reads them).
ThreadUse thread_use(const ThreadIds& ids) {
  ThreadUse use;
  for (const auto& id : ids) {
    const auto task = std::filesystem::path("/proc/self/task") / id;
    std::ifstream schedstat(task / "schedstat");
    double cpu_ns = 0;
    if (schedstat >> cpu_ns) use.cpu_ns += cpu_ns;
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.sleeps += std::strtod(line.c_str() + 24, nullptr);
    }
  }
  return use;
}

// The serving threads of one side: ours are the listener and the worker, the peer's its one thread.
struct Serving {
  ThreadIds first;   // the listener, or the peer's thread
  ThreadIds second;  // the worker; none for the peer
};

struct Use {
  double cpu_us_per_datagram = 0;
  double wakeups_per_second = 0;
};

// What one side served in a round, summed over its slices.
struct Served {
  std::vector<double> trips;
  long sent = 0;
  std::uint64_t allocations = 0;
  ThreadUse first, second;  // used during the slices
  double seconds = 0;       // of sending
};

void add_use(ThreadUse& into, const ThreadUse& from, const ThreadUse& to) {
  into.cpu_ns += to.cpu_ns - from.cpu_ns;
  into.sleeps += to.sleeps - from.sleeps;
}

// One slice: every device sends to `port` for `length`. Timed on each device's thread: from just
// before its sendto() to the return of the recv() that brings the 4-byte answer; a datagram
// unanswered within 100 ms is counted as sent, not timed.
void run_slice(std::uint16_t port, const Serving& serving, const std::vector<std::string>& tokens,
               std::chrono::milliseconds length, Served& into) {
  std::vector<std::vector<double>> trips(tokens.size());
  std::atomic<long> sent{0};
  const int count = static_cast<int>(length.count() * kRate / 1000);
  const auto before = allocations.load();
  const auto first_before = thread_use(serving.first);
  const auto second_before = thread_use(serving.second);
  const auto start = Clock::now();
  std::vector<std::thread> devices;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    devices.emplace_back(device, port, std::cref(tokens[i]), count, std::ref(trips[i]), std::ref(sent));
  }
  for (auto& d : devices) d.join();
  into.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  // What the last datagrams set off (the worker's ticks) is counted with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  into.allocations += allocations.load() - before;
  add_use(into.first, first_before, thread_use(serving.first));
  add_use(into.second, second_before, thread_use(serving.second));
  into.sent += sent.load();
  for (auto& t : trips) into.trips.insert(into.trips.end(), t.begin(), t.end());
}

struct Round {
  double p50 = 0;
  double p99 = 0;
  double answered = 0;
  double allocations_per_datagram = 0;
  Use first, second;
  double cpu_us_per_datagram() const { return first.cpu_us_per_datagram + second.cpu_us_per_datagram; }
  double wakeups_per_second() const { return first.wakeups_per_second + second.wakeups_per_second; }
};

Round summarize(const Served& s) {
  Round r;
  r.p50 = percentile(s.trips, 0.50);
  r.p99 = percentile(s.trips, 0.99);
  const double datagrams = static_cast<double>(std::max<long>(1, s.sent));
  r.answered = static_cast<double>(s.trips.size()) / datagrams;
  r.allocations_per_datagram = static_cast<double>(s.allocations) / datagrams;
  const auto use = [&](const ThreadUse& u) {
    return Use{u.cpu_ns / 1000.0 / datagrams, u.sleeps / std::max(s.seconds, 1e-9)};
  };
  r.first = use(s.first);
  r.second = use(s.second);
  return r;
}

// A round: ours and the peer served in turns of kSlice, the order swapped every turn, so that a
// round's ratio compares the two under the same load of the machine.
constexpr std::chrono::milliseconds kSlice{500};

std::pair<Round, Round> run_round(const Serving& ours, const Serving& peer, const std::vector<std::string>& tokens,
                                  int seconds) {
  Served ours_served, peer_served;
  const int turns = std::max<int>(1, static_cast<int>(seconds * 1000 / kSlice.count()));
  for (int turn = 0; turn < turns; ++turn) {
    if (turn % 2 == 0) run_slice(kOursPort, ours, tokens, kSlice, ours_served);
    run_slice(kPeerPort, peer, tokens, kSlice, peer_served);
    if (turn % 2 == 1) run_slice(kOursPort, ours, tokens, kSlice, ours_served);
  }
  return {summarize(ours_served), summarize(peer_served)};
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
    // The worker runs since install_input (it names itself once running); the listener's thread is
    // the one of that name that comes next.
    Serving ours_serving;
    for (int i = 0; i < 100 && ours_serving.second.empty(); ++i) {
      ours_serving.second = thread_ids(kOurThreads);
      if (ours_serving.second.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    for (const auto& id : thread_ids(kOurThreads)) {
      if (!ours_serving.second.contains(id)) ours_serving.first.insert(id);
    }
    const Serving peer_serving{thread_ids(kPeerThread), {}};
    run_round(ours_serving, peer_serving, tokens, 1);  // warm-up: the listener keeps each device's token

    Figures ours_p50, ours_p99, peer_p50, peer_p99, p50_ratio, p99_ratio, ours_allocs, peer_allocs, ours_answered,
        peer_answered, ours_cpu, listener_cpu, worker_cpu, peer_cpu, ours_wakeups, listener_wakeups, worker_wakeups,
        peer_wakeups;
    for (int r = 0; r < rounds; ++r) {
      const auto [ours, other] = run_round(ours_serving, peer_serving, tokens, seconds);
      ours_cpu.v.push_back(ours.cpu_us_per_datagram());
      listener_cpu.v.push_back(ours.first.cpu_us_per_datagram);
      worker_cpu.v.push_back(ours.second.cpu_us_per_datagram);
      peer_cpu.v.push_back(other.cpu_us_per_datagram());
      ours_wakeups.v.push_back(ours.wakeups_per_second());
      listener_wakeups.v.push_back(ours.first.wakeups_per_second);
      worker_wakeups.v.push_back(ours.second.wakeups_per_second);
      peer_wakeups.v.push_back(other.wakeups_per_second());
      ours_p50.v.push_back(ours.p50);
      ours_p99.v.push_back(ours.p99);
      p50_ratio.v.push_back(ours.p50 / other.p50);
      p99_ratio.v.push_back(ours.p99 / other.p99);
      ours_allocs.v.push_back(ours.allocations_per_datagram);
      ours_answered.v.push_back(ours.answered);
      peer_p50.v.push_back(other.p50);
      peer_p99.v.push_back(other.p99);
      peer_answered.v.push_back(other.answered);
      peer_allocs.v.push_back(other.allocations_per_datagram);
    }
    std::printf("%d devices x %d Hz, %d rounds of %d s a side in turns of %lld ms; min / median / max\n", kDevices,
                kRate, rounds, seconds, static_cast<long long>(kSlice.count()));
    std::printf("timed: each device's sendto() of a move to the return of its recv() of \"SBTA\"\n");
    const auto row = [](const char* what, const Figures& o, const Figures& p) {
      std::printf(
          "%-26s ours %7.1f / %7.1f / %7.1f  peer %7.1f / %7.1f / %7.1f us  ratio of medians %.2f, of maxima %.2f\n",
          what, o.min(), o.median(), o.max(), p.min(), p.median(), p.max(), o.median() / p.median(), o.max() / p.max());
    };
    row("datagram -> \"SBTA\" p50", ours_p50, peer_p50);
    row("datagram -> \"SBTA\" p99", ours_p99, peer_p99);
    const auto ratio_row = [](const char* what, const Figures& ratio) {
      std::printf("%-26s ours / peer of each round %.2f / %.2f / %.2f\n", what, ratio.min(), ratio.median(),
                  ratio.max());
    };
    ratio_row("p50 ratio", p50_ratio);
    ratio_row("p99 ratio", p99_ratio);
    const auto use_row = [](const char* what, const char* unit, const Figures& o, const Figures& p) {
      std::printf("%-26s ours %7.2f / %7.2f / %7.2f  peer %7.2f / %7.2f / %7.2f %s  ratio of medians %.2f\n", what,
                  o.min(), o.median(), o.max(), p.min(), p.median(), p.max(), unit, o.median() / p.median());
    };
    const auto part_row = [](const char* what, const char* unit, const Figures& f) {
      std::printf("%-26s ours %7.2f / %7.2f / %7.2f %s\n", what, f.min(), f.median(), f.max(), unit);
    };
    use_row("CPU a datagram", "us", ours_cpu, peer_cpu);
    part_row("  of it the listener", "us", listener_cpu);
    part_row("  of it the worker", "us", worker_cpu);
    use_row("sleeps (wake-ups)", "/s", ours_wakeups, peer_wakeups);
    part_row("  of them the listener", "/s", listener_wakeups);
    part_row("  of them the worker", "/s", worker_wakeups);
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
