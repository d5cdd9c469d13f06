// The cost of a connection that the per-peer limit refuses, against one that is admitted and then
// closed: the listener's accept, the admission and the close, with the client's connect and the
// end of stream it reads, on loopback. Each iteration is one connection. Binds a loopback port, so
// run it inside a private network namespace:
//   tests/e2e/isolated.sh build/release/bench/korvanet_connection_limit_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http/http_connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace korvanet::server;

// A listener that admits or refuses as the server's own does, and closes what it admits at once.
class Listener {
 public:
  explicit Listener(std::size_t per_peer) {
    context_.peers = std::make_shared<PeerConnections>("bench", per_peer, std::make_shared<ConnectionRegistry>(1024));
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    asio::post(io_, [this] { acceptor_.close(); });
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      auto slot = admit_connection(context_, socket);
      benchmark::DoNotOptimize(slot);
    }  // the socket (and an admitted slot) goes here
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  HttpServeContext context_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void connect_until_closed(benchmark::State& state, std::size_t per_peer) {
  Listener listener(per_peer);
  asio::io_context client_io;
  std::uint32_t source = 0;
  for (auto _ : state) {
    tcp::socket socket(client_io);
    socket.open(tcp::v4());
    // Sources spread over 127.1.0.0/16, so the client never runs out of ports to connect from.
    socket.bind({asio::ip::address_v4((127u << 24) | (1u << 16) | (1 + source++ % 65000)), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), listener.port()});
    char byte = 0;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    if (ec != asio::error::eof && ec != asio::error::connection_reset) state.SkipWithError("not closed by the server");
  }
  state.SetItemsProcessed(state.iterations());
}

// Every connection is refused: its address is over its limit (0 here).
void BM_RefusedConnection(benchmark::State& state) { connect_until_closed(state, 0); }
// For comparison: admitted, counted and released again.
void BM_AdmittedThenClosedConnection(benchmark::State& state) { connect_until_closed(state, 32); }

BENCHMARK(BM_RefusedConnection)->UseRealTime();
BENCHMARK(BM_AdmittedThenClosedConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
