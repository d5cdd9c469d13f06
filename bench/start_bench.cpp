// Start and idle of the headless server beside a minimal Beast server (bench/peers/beast_http_peer.cpp),
// both started by this driver in the same rounds: exec to a listening port, exec to the first answer
// of GET "/connection/endpoints", and, once both have settled, each program's resident memory (file
// and anonymous), threads, shared libraries, processor time and wake-ups a second over an idle
// window, with the busiest waking threads. Figures are min / median / max over the rounds with the
// ratio of medians. Run it inside a private network namespace:
//   tests/e2e/isolated.sh build/release/bench/start_bench [korvanet] [rounds] [idle seconds] [peer]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPort = 5000;
constexpr int kPeerPort = 5100;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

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
  return fd;
}

// One request on a fresh connection, read until the whole answer (headers and body) arrived.
bool answered(int fd) {
  const std::string request = "GET /connection/endpoints HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string reply;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  return reply.rfind("HTTP/1.1 200", 0) == 0;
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

struct Started {
  pid_t pid = -1;
  double listening_ms = 0;
  double answered_ms = 0;
};

// Forks and execs `argv` with `in_child` run first; polls the port every 200 us until it accepts,
// then asks once and waits for the answer.
Started start(const std::vector<std::string>& argv, int port, const std::function<void()>& in_child) {
  std::fflush(stdout);
  const auto begin = Clock::now();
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
      Started started{pid, ms_since(begin), 0};
      const bool ok = answered(fd);
      started.answered_ms = ms_since(begin);
      ::close(fd);
      if (ok) return started;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return {};
}

void stop_program(pid_t pid) {
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long status_kib(const std::string& status, const char* key) {
  const auto at = status.find(key);
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

// What every thread of a process has done so far: processor time and times it went to sleep or was
// put off the processor (each one a wake-up, or a preemption), by thread name.
struct ThreadTotals {
  double cpu_ms = 0;
  long switches = 0;
};
std::map<std::string, ThreadTotals> thread_totals(pid_t pid) {
  std::map<std::string, ThreadTotals> totals;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return totals;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::string name = read_text(task + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // Numbered threads of one pool count together.
    while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    const std::string status = read_text(task + "/status");
    auto& t = totals[name];
    t.switches += status_kib(status, "\nvoluntary_ctxt_switches:") + status_kib(status, "nonvoluntary_ctxt_switches:");
    t.cpu_ms += std::strtod(read_text(task + "/schedstat").c_str(), nullptr) / 1e6;
  }
  ::closedir(dir);
  return totals;
}

std::size_t shared_libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> files;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) files.insert(line.substr(slash));
  }
  return files.size();
}

struct Idle {
  Figures rss_kib, file_kib, anon_kib, threads, libraries, cpu_percent, wakeups;
  std::map<std::string, double> wakeups_by_thread;  // of the last round
};

// One idle window of `seconds` over a settled program.
void sample_idle(pid_t pid, int seconds, Idle& idle) {
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  const auto before = thread_totals(pid);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = thread_totals(pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const std::string status = read_text(status_path);
  idle.rss_kib.values.push_back(static_cast<double>(status_kib(status, "VmRSS:")));
  idle.file_kib.values.push_back(static_cast<double>(status_kib(status, "RssFile:")));
  idle.anon_kib.values.push_back(static_cast<double>(status_kib(status, "RssAnon:")));
  idle.threads.values.push_back(static_cast<double>(status_kib(status, "Threads:")));
  idle.libraries.values.push_back(static_cast<double>(shared_libraries(pid)));
  double cpu = 0, switches = 0;
  idle.wakeups_by_thread.clear();
  for (const auto& [name, now] : after) {
    const auto was = before.find(name);
    const ThreadTotals then = was == before.end() ? ThreadTotals{} : was->second;
    cpu += now.cpu_ms - then.cpu_ms;
    const double woken = static_cast<double>(now.switches - then.switches);
    switches += woken;
    if (woken > 0) idle.wakeups_by_thread[name] = woken / elapsed;
  }
  idle.cpu_percent.values.push_back(cpu / (elapsed * 1000) * 100);
  idle.wakeups.values.push_back(switches / elapsed);
}

void print_row(const char* what, const Figures& ours, const Figures& peer, const char* unit) {
  const double ratio = peer.median() > 0 ? ours.median() / peer.median() : 0;
  std::printf("%-40s ours %9.2f / %9.2f / %9.2f  peer %9.2f / %9.2f / %9.2f %-6s ratio %.2f\n", what, ours.min(),
              ours.median(), ours.max(), peer.min(), peer.median(), peer.max(), unit, ratio);
}

std::string load_average() {
  std::string line = read_text("/proc/loadavg");
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string executable = argc > 1 ? argv[1] : KORVANET_EXECUTABLE;
  const int rounds = std::max(3, argc > 2 ? std::atoi(argv[2]) : 10);
  const int idle_seconds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  const std::string peer_executable = argc > 4 ? argv[4] : KORVANET_HTTP_PEER;
  char pattern[] = "/tmp/korvanet-start-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  std::printf("load average at the start: %s (%u cores)\n", load_average().c_str(),
              std::thread::hardware_concurrency());

  const auto ours_env = [&] {
    ::setenv("KORVANET_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("KORVANET_PORT", std::to_string(kPort).c_str(), 1);
  };
  const std::vector<std::string> ours_argv = {executable, "--headless"};
  const std::vector<std::string> peer_argv = {peer_executable, std::to_string(kPeerPort)};

  // The first start writes the configuration; the rounds find it warm.
  if (auto first = start(ours_argv, kPort, ours_env); first.pid > 0) {
    stop_program(first.pid);
  } else {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  Figures ours_listening, peer_listening, ours_answer, peer_answer;
  for (int r = 0; r < rounds; ++r) {
    // Alternating which starts first, so neither always finds the caches the other warmed.
    const bool ours_first = r % 2 == 0;
    const auto a = ours_first ? start(ours_argv, kPort, ours_env) : start(peer_argv, kPeerPort, [] {});
    const auto b = ours_first ? start(peer_argv, kPeerPort, [] {}) : start(ours_argv, kPort, ours_env);
    const Started& ours = ours_first ? a : b;
    const Started& peer = ours_first ? b : a;
    if (ours.pid <= 0 || peer.pid <= 0) {
      std::fprintf(stderr, "a server did not start\n");
      return 1;
    }
    ours_listening.values.push_back(ours.listening_ms);
    peer_listening.values.push_back(peer.listening_ms);
    ours_answer.values.push_back(ours.answered_ms);
    peer_answer.values.push_back(peer.answered_ms);
    stop_program(ours.pid);
    stop_program(peer.pid);
  }

  // Idle: three rounds, each a fresh pair left to settle for two seconds first.
  Idle ours_idle, peer_idle;
  for (int r = 0; r < 3; ++r) {
    const auto ours = start(ours_argv, kPort, ours_env);
    const auto peer = start(peer_argv, kPeerPort, [] {});
    if (ours.pid <= 0 || peer.pid <= 0) {
      std::fprintf(stderr, "a server did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::thread peer_window([&] { sample_idle(peer.pid, idle_seconds, peer_idle); });
    sample_idle(ours.pid, idle_seconds, ours_idle);
    peer_window.join();
    stop_program(ours.pid);
    stop_program(peer.pid);
  }

  std::printf("%d start rounds, 3 idle rounds of %d s; min / median / max\n", rounds, idle_seconds);
  print_row("exec to listening, warm configuration", ours_listening, peer_listening, "ms");
  print_row("exec to the first answer", ours_answer, peer_answer, "ms");
  print_row("idle resident memory", ours_idle.rss_kib, peer_idle.rss_kib, "KiB");
  print_row("  of it file-backed", ours_idle.file_kib, peer_idle.file_kib, "KiB");
  print_row("  of it anonymous", ours_idle.anon_kib, peer_idle.anon_kib, "KiB");
  print_row("idle threads", ours_idle.threads, peer_idle.threads, "");
  print_row("shared libraries mapped", ours_idle.libraries, peer_idle.libraries, "");
  print_row("idle processor time", ours_idle.cpu_percent, peer_idle.cpu_percent, "%core");
  print_row("idle wake-ups", ours_idle.wakeups, peer_idle.wakeups, "/s");
  std::printf("idle wake-ups a second by thread (ours, last round):");
  for (const auto& [name, rate] : ours_idle.wakeups_by_thread) std::printf(" %s %.1f;", name.c_str(), rate);
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
