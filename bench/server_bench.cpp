// Load driver for the companion server and its peer, a minimal Beast server on the same libraries
// (bench/peers/beast_http_peer.cpp), run side by side in one run: requests per second of GET
// "/connection/endpoints" on loopback with 1 and 32 keep-alive clients, the time from exec to a
// listening port, and the server's resident memory at idle and under load. Each figure is taken
// over several rounds and printed as min / median / max with the ratio to the peer's median; then
// the heap allocations a request costs each server, counted by a preloaded shim
// (bench/peers/allocation_counter.cpp) over one and over 32 keep-alive connections.
// The peer answers with the body our route gave, so both send the same bytes.
// Starts both programs itself; run it inside a private network namespace:
//   tests/e2e/isolated.sh build/release/bench/server_bench [korvanet] [seconds per run] [rounds] [peer]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPort = 5000;
constexpr int kPeerPort = 5100;

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One keep-alive client: sends requests back to back until `stop` (or `limit` of them), counting
// complete answers.
void client(int port, const std::atomic<bool>& stop, std::atomic<long>& answers, long limit = -1) {
  const int fd = connect_loopback(port);
  if (fd < 0) return;
  const std::string request = "GET /connection/endpoints HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n";
  std::string buffer;
  char chunk[4096];
  for (long sent = 0; !stop.load(std::memory_order_relaxed) && sent != limit; ++sent) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    for (;;) {
      const auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto length_at = buffer.find("Content-Length: ");
        const std::size_t length = std::strtoul(buffer.c_str() + length_at + 16, nullptr, 10);
        if (buffer.size() >= end + 4 + length) {
          buffer.erase(0, end + 4 + length);
          break;
        }
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    answers.fetch_add(1, std::memory_order_relaxed);
  }
  ::close(fd);
}

// `clients` keep-alive clients at once, each sending `requests` requests back to back.
void send_requests(int port, int clients, long requests) {
  const std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(client, port, std::cref(stop), std::ref(answers), requests);
  for (auto& t : threads) t.join();
}

// One GET "/connection/endpoints" on a fresh connection: the whole answer, head and body; empty
// when none came.
std::string fetch_answer(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  const std::string request = "GET /connection/endpoints HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

struct Figures {
  std::vector<double> values;
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

// Requests per second over `seconds`, and the peak resident memory meanwhile.
std::pair<double, long> run(pid_t server, int port, int clients, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(client, port, std::cref(stop), std::ref(answers), -1L);
  long peak = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, resident_kib(server));
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(answers.load()) / elapsed, peak};
}

struct Started {
  pid_t pid = -1;
  double exec_to_listening_ms = 0;
};

// Forks and execs `argv`, then polls the port every 200 us until it accepts.
Started start(const std::vector<std::string>& argv, int port, const std::function<void()>& in_child) {
  std::fflush(stdout);
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    in_child();
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  for (int i = 0; i < 50'000; ++i) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return {pid, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count()};
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return {};
}

void stop_program(pid_t pid) {
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The allocations `pid` has made so far, as the preloaded counter writes them to `file` on SIGUSR2.
long allocations_of(pid_t pid, const std::string& file) {
  std::filesystem::remove(file);
  ::kill(pid, SIGUSR2);
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && in.good()) return std::strtol(line.c_str(), nullptr, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// Allocations a request of a server started with the counter: after a warm-up, `requests` in all
// from `clients` connections.
double allocations_per_request(pid_t pid, int port, const std::string& file, int clients, long requests) {
  send_requests(port, clients, 1000 / clients + 1);
  const long before = allocations_of(pid, file);
  send_requests(port, clients, requests / clients);
  const long after = allocations_of(pid, file);
  if (before < 0 || after < 0) return -1;
  return static_cast<double>(after - before) / static_cast<double>(requests / clients * clients);
}

void print_row(const char* what, const Figures& ours, const Figures& peer, const char* unit) {
  std::printf("%-44s ours %9.1f / %9.1f / %9.1f  peer %9.1f / %9.1f / %9.1f %s  ratio %.2f\n", what, ours.min(),
              ours.median(), ours.max(), peer.min(), peer.median(), peer.max(), unit, ours.median() / peer.median());
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string executable = argc > 1 ? argv[1] : KORVANET_EXECUTABLE;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int rounds = std::max(3, argc > 3 ? std::atoi(argv[3]) : 3);
  const std::string peer_executable = argc > 4 ? argv[4] : KORVANET_HTTP_PEER;
  const std::string allocation_counter = KORVANET_ALLOCATION_COUNTER;
  char pattern[] = "/tmp/korvanet-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::printf("load average at the start: %s (%u cores)\n", load_average().c_str(),
              std::thread::hardware_concurrency());

  const auto ours_env = [&] {
    ::setenv("KORVANET_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("KORVANET_PORT", std::to_string(kPort).c_str(), 1);
  };
  const std::vector<std::string> ours_argv = {executable, "--headless"};

  // Exec to listening; the first start writes the configuration, the rounds find it warm. It also
  // gives the body the peer answers with, so that both send the same bytes.
  Figures ours_start, peer_start;
  std::string our_answer;
  if (auto first = start(ours_argv, kPort, ours_env); first.pid > 0) {
    our_answer = fetch_answer(kPort);
    stop_program(first.pid);
  }
  const std::string our_body = body_of(our_answer);
  if (our_body.empty()) {
    std::fprintf(stderr, "the server did not answer GET /connection/endpoints\n");
    return 1;
  }
  const std::vector<std::string> peer_argv = {peer_executable, std::to_string(kPeerPort), our_body};
  for (int r = 0; r < rounds; ++r) {
    const auto ours = start(ours_argv, kPort, ours_env);
    const auto peer = start(peer_argv, kPeerPort, [] {});
    if (ours.pid <= 0 || peer.pid <= 0) {
      std::fprintf(stderr, "a server did not start\n");
      return 1;
    }
    ours_start.values.push_back(ours.exec_to_listening_ms);
    peer_start.values.push_back(peer.exec_to_listening_ms);
    stop_program(ours.pid);
    stop_program(peer.pid);
  }

  const auto ours = start(ours_argv, kPort, ours_env);
  const auto peer = start(peer_argv, kPeerPort, [] {});
  if (ours.pid <= 0 || peer.pid <= 0) {
    std::fprintf(stderr, "a server did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_kib = resident_kib(ours.pid);
  const std::string peer_answer = fetch_answer(kPeerPort);
  std::printf("answers: ours %zu bytes (body %zu), peer %zu bytes (body %zu), bodies %s\n", our_answer.size(),
              our_body.size(), peer_answer.size(), body_of(peer_answer).size(),
              body_of(peer_answer) == our_body ? "the same" : "DIFFERENT");
  Figures ours_one, peer_one, ours_many, peer_many;
  long peak_kib = 0;
  for (int r = 0; r < rounds; ++r) {
    ours_one.values.push_back(run(ours.pid, kPort, 1, seconds).first);
    peer_one.values.push_back(run(peer.pid, kPeerPort, 1, seconds).first);
    const auto [many, peak] = run(ours.pid, kPort, 32, seconds);
    ours_many.values.push_back(many);
    peak_kib = std::max(peak_kib, peak);
    peer_many.values.push_back(run(peer.pid, kPeerPort, 32, seconds).first);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long after_kib = resident_kib(ours.pid);

  std::printf("%d rounds of %d s; min / median / max\n", rounds, seconds);
  print_row("GET /connection/endpoints, 1 keep-alive client", ours_one, peer_one, "req/s");
  print_row("GET /connection/endpoints, 32 keep-alive clients", ours_many, peer_many, "req/s");
  print_row("exec to listening, warm configuration", ours_start, peer_start, "ms");
  std::printf("server resident memory: idle %ld KiB, peak under load %ld KiB, after the load %ld KiB\n", idle_kib,
              peak_kib, after_kib);
  stop_program(ours.pid);
  stop_program(peer.pid);

  // Both again with the allocation counter preloaded (kept out of the timed runs).
  const std::string our_count = dir + "/ours.count", peer_count = dir + "/peer.count";
  const auto counted = [&](std::string file, std::function<void()> env) {
    return [file, env, &allocation_counter] {
      env();
      ::setenv("LD_PRELOAD", allocation_counter.c_str(), 1);
      ::setenv("KORVANET_ALLOCATION_COUNT_FILE", file.c_str(), 1);
    };
  };
  const auto no_env = [] {};
  const auto counted_ours = start(ours_argv, kPort, counted(our_count, ours_env));
  const auto counted_peer = start(peer_argv, kPeerPort, counted(peer_count, no_env));
  if (counted_ours.pid <= 0 || counted_peer.pid <= 0) {
    std::fprintf(stderr, "a server did not start with the allocation counter\n");
    return 1;
  }
  for (int clients : {1, 32}) {
    const long requests = 20'000;
    const double mine = allocations_per_request(counted_ours.pid, kPort, our_count, clients, requests);
    const double theirs = allocations_per_request(counted_peer.pid, kPeerPort, peer_count, clients, requests);
    std::printf("heap allocations a request, %2d keep-alive client%s       ours %9.2f  peer %9.2f\n", clients,
                clients == 1 ? " " : "s", mine, theirs);
  }
  stop_program(counted_ours.pid);
  stop_program(counted_peer.pid);
  std::printf("load average at the end: %s\n", load_average().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
