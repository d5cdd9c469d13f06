// Load driver for the companion server: requests per second of GET "/connection/endpoints" on
// loopback with 1 and 32 keep-alive clients, and the server's resident memory at idle and under load.
// Starts `korvanet --headless` itself; run it inside a private network namespace:
//   tests/e2e/isolated.sh build/release/bench/server_bench [path/to/korvanet] [seconds per run]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPort = 5000;

int connect_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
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

// One keep-alive client: sends requests back to back until `stop`, counting complete answers.
void client(const std::atomic<bool>& stop, std::atomic<long>& answers) {
  const int fd = connect_loopback();
  if (fd < 0) return;
  const std::string request = "GET /connection/endpoints HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n";
  std::string buffer;
  char chunk[4096];
  while (!stop.load(std::memory_order_relaxed)) {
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

void run(pid_t server, int clients, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(client, std::cref(stop), std::ref(answers));
  long peak = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, resident_kib(server));
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%2d keep-alive client(s): %8.0f requests/s, server resident memory under load %ld KiB\n", clients,
              static_cast<double>(answers.load()) / elapsed, peak);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string executable = argc > 1 ? argv[1] : KORVANET_EXECUTABLE;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/korvanet-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;

  const pid_t server = ::fork();
  if (server == 0) {
    ::setenv("KORVANET_CONFIG_DIR", dir.c_str(), 1);
    ::setenv("KORVANET_PORT", std::to_string(kPort).c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    ::execl(executable.c_str(), executable.c_str(), "--headless", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int fd = connect_loopback();
    if (fd >= 0) {
      ::close(fd);
      up = true;
    }
  }
  if (!up) {
    std::fprintf(stderr, "the server did not start\n");
    ::kill(server, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("server resident memory at idle: %ld KiB\n", resident_kib(server));
  run(server, 1, seconds);
  run(server, 32, seconds);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("server resident memory after the load: %ld KiB\n", resident_kib(server));

  ::kill(server, SIGINT);
  int status = 0;
  ::waitpid(server, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
