// The pinned client and the plain client against a running desktop, each request on a new
// connection as pairing makes them, beside curl making the same requests in the same run.
// Usage: pinned_client_bench <host> <fingerprint> [requests]; run it through
// bench/pinned_client_bench.py, which starts the other desktop in a namespace of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "latency_stats.hpp"
#include "net/https/https_client.hpp"

namespace {

using namespace korvanet;
namespace asio = boost::asio;

// curl's own time for the whole transfer, in microseconds; negative when it failed.
double curl_micros(const std::string& url, bool secure) {
  const std::string command =
      "curl -s -o /dev/null " + std::string(secure ? "-k " : "") + "-w '%{time_total}' --max-time 6 '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[64] = {};
  const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
  const int status = pclose(pipe);
  if (!read || status != 0) return -1;
  return std::atof(buffer) * 1e6;
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& curl) {
  std::printf("%-28s ours p50 %8.0f us  p99 %8.0f us | curl p50 %8.0f us  p99 %8.0f us | p99 ratio %.2f\n", what,
              bench::percentile(ours, 0.5), bench::percentile(ours, 0.99), bench::percentile(curl, 0.5),
              bench::percentile(curl, 0.99), bench::percentile(ours, 0.99) / bench::percentile(curl, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <host> <fingerprint> [requests]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const std::string fingerprint = argv[2];
  const int requests = argc > 3 ? std::atoi(argv[3]) : 200;
  server::Runtime runtime;
  auto client = net::build_pinned_client(fingerprint);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  std::vector<double> pinned, plain, curl_secure, curl_plain;
  for (int i = 0; i < requests; ++i) {
    // Interleaved, so both see the same machine load.
    net::HttpsRequest secure_request;
    secure_request.address = {host, "4180", "/"};
    auto started = std::chrono::steady_clock::now();
    auto secure = asio::co_spawn(runtime.io(), net::send_pinned(*client, secure_request, {}), asio::use_future).get();
    const auto secure_took = std::chrono::steady_clock::now() - started;
    if (!secure.answered) {
      std::fprintf(stderr, "pinned request failed: %s\n", secure.error.c_str());
      return 1;
    }
    pinned.push_back(bench::micros(secure_took));

    net::HttpsRequest plain_request;
    plain_request.address = {host, "4177", "/pair"};
    plain_request.limit = std::chrono::milliseconds(5'000);
    started = std::chrono::steady_clock::now();
    auto answer = asio::co_spawn(runtime.io(), net::http_request(plain_request, {}), asio::use_future).get();
    const auto plain_took = std::chrono::steady_clock::now() - started;
    if (!answer.answered) {
      std::fprintf(stderr, "plain request failed: %s\n", answer.error.c_str());
      return 1;
    }
    plain.push_back(bench::micros(plain_took));

    curl_secure.push_back(curl_micros("https://" + host + ":4180/", true));
    curl_plain.push_back(curl_micros("http://" + host + ":4177/pair", false));
  }
  std::printf("%d requests each, a new connection for every request\n", requests);
  report("GET / (TLS, pinned)", pinned, curl_secure);
  report("GET /pair (plain)", plain, curl_plain);
  return 0;
}
