// The "computer.displays.get" / "computer.displays" round trip of an outbound link session over
// loopback, beside its same-run peer: a minimal Beast secure WebSocket client on one thread
// exchanging the same texts with the same server. The server is a minimal Beast TLS WebSocket
// server on one thread that answers each numbered request with a "computer.displays" whose
// topology carries the number (the desktop's whole server is not started). For the session, one
// round trip runs from offering the request to its queue until the answer's topology is the
// session's stored one; for the peer, from writing the request until the answer has been read.
// Usage: build/release/bench/link_session_bench [requests, default 1000]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "computers/links/handles.hpp"
#include "computers/links/link_session.hpp"
#include "latency_stats.hpp"
#include "net/https/https_client.hpp"
#include "net/tls/tls_config.hpp"
#include "support/tls_websocket_peer.hpp"

namespace {

using namespace korvanet;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

computers::DisplayTopology numbered_topology(int number) {
  computers::DisplayTopology t;
  t.width = 1000 + number % 2000;
  t.height = 1080;
  computers::DisplayMonitor m;
  m.id = 1;
  m.kind = "external";
  m.primary = true;
  m.width = t.width;
  m.height = t.height;
  m.pixel_width = static_cast<std::uint64_t>(t.width);
  m.pixel_height = 1080;
  t.monitors.push_back(m);
  return t;
}

std::string request_text(int number) {
  return json{{"type", "computer.displays.get"},
              {"seq", number},
              {"topology", computers::display_topology_to_value(numbered_topology(0))}}
      .dump();
}

// The answering server: one thread, every connection served until it ends.
class DisplaysServer {
 public:
  DisplaysServer()
      : peer_identity_(testing::new_test_identity()),
        tls_(*security::make_tls_server_context(peer_identity_)),
        acceptor_(io_) {
    // A loopback address of its own at the link port.
    for (int attempt = 0; attempt < 64; ++attempt) {
      address_ = "127.77." + std::to_string(attempt + 1) + ".9";
      boost::system::error_code ec;
      const tcp::endpoint endpoint(asio::ip::make_address(address_), 4180);
      acceptor_.open(endpoint.protocol(), ec);
      if (!ec) acceptor_.bind(endpoint, ec);
      if (!ec) acceptor_.listen(16, ec);
      if (!ec) break;
      acceptor_.close();
    }
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DisplaysServer() {
    io_.stop();
    thread_.join();
  }
  const std::string& address() const { return address_; }
  const std::string& fingerprint() const { return peer_identity_.certificate_sha256(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws.async_accept(asio::use_awaitable);
    ws.text(true);
    for (;;) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      const json request = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!request.is_object() || request.value("type", "") != "computer.displays.get" || !request.contains("seq"))
        continue;
      const std::string answer =
          json{{"type", "computer.displays"},
               {"targetToken", "bench-token"},
               {"topology", computers::display_topology_to_value(numbered_topology(request["seq"].get<int>()))}}
              .dump();
      co_await ws.async_write(asio::buffer(answer), asio::use_awaitable);
    }
  }

  security::TransportIdentity peer_identity_;
  asio::io_context io_;
  std::shared_ptr<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::string address_;
  std::thread thread_;
};

void report(const char* what, const std::vector<double>& micros) {
  std::printf("%-44s p50 %8.1f us  p99 %8.1f us  (n=%zu)\n", what, bench::percentile(micros, 0.50),
              bench::percentile(micros, 0.99), micros.size());
}

std::vector<double> session_round_trips(const DisplaysServer& server, int requests) {
  server::Runtime async(server::Runtime::Workers::one_first);  // one I/O thread
  auto runtime = computers::new_computer_link_runtime({}, {}, "bench-desktop-0000-0001");
  runtime.executor = async.io().get_executor();
  (*runtime.links.links->lock())
      ->push_back(computers::StoredComputerLink{"bench-peer-0000000000", "Bench Peer", server.address(),
                                                server.fingerprint(), std::string(40, 't')});
  computers::connect_linked_computer(runtime, "bench-peer-0000000000");
  const computers::ComputerSession session = (*runtime.sessions->lock())->at("bench-peer-0000000000");
  while (!session.connected->load()) std::this_thread::yield();

  std::vector<double> micros;
  for (int i = 1; i <= requests + 50; ++i) {  // the first 50 warm up
    const auto expected = numbered_topology(i);
    const auto start = Clock::now();
    session.sender->offer(request_text(i));
    // Looks between short pauses, so that the session rarely finds the slot's lock taken.
    for (;;) {
      if (auto slot = session.display->lock(); slot && **slot && ***slot == expected) break;
      for (int k = 0; k < 64; ++k) __builtin_ia32_pause();
    }
    if (i > 50) micros.push_back(bench::micros(Clock::now() - start));
  }
  computers::close_computer_session(runtime, "bench-peer-0000000000");
  return micros;
}

std::vector<double> peer_round_trips(const DisplaysServer& server, int requests) {
  asio::io_context io;
  auto tls = net::pinned_tls_config(server.fingerprint());
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, **tls);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address(server.address()), 4180));
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake(server.address() + ":4180", "/ws?token=" + std::string(40, 't'));
  ws.text(true);
  std::vector<double> micros;
  for (int i = 1; i <= requests + 50; ++i) {
    const std::string request = request_text(i);
    const auto start = Clock::now();
    ws.write(asio::buffer(request));
    beast::flat_buffer buffer;
    ws.read(buffer);
    // The peer reads the answer's topology as the session does.
    const json answer = json::parse(beast::buffers_to_string(buffer.data()));
    auto topology = computers::deserialize_display_topology_value(answer.at("topology"));
    if (!topology || !computers::is_valid_display_topology(*topology)) std::abort();
    if (i > 50) micros.push_back(bench::micros(Clock::now() - start));
  }
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).close(ec);
  return micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto config = std::filesystem::temp_directory_path() / ("korvanet-link-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(config);
  std::ofstream(config / "desktop-id") << "bench-desktop-000000000";
  ::setenv("KORVANET_CONFIG_DIR", config.c_str(), 1);

  DisplaysServer server;
  // Alternating, so that a drift of the machine does not favour one side.
  std::vector<double> session, peer;
  for (int round = 0; round < 2; ++round) {
    auto s = session_round_trips(server, requests / 2);
    auto p = peer_round_trips(server, requests / 2);
    session.insert(session.end(), s.begin(), s.end());
    peer.insert(peer.end(), p.begin(), p.end());
  }
  report("link session (queue to stored topology)", session);
  report("peer: minimal Beast client (write to read)", peer);
  std::printf("p99 ratio session / peer: %.2f (goal at most 1.5)\n",
              bench::percentile(session, 0.99) / bench::percentile(peer, 0.99));
  std::filesystem::remove_all(config);
  return 0;
}
