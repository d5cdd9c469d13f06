// The secure WebSocket client against a server in this process: the exchange both ways, the
// message limit, a ping answered, the bytes below a message, and what a failed connection says.
#include "net/ws/websocket_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "net/https/https_client.hpp"
#include "net/ws/websocket_upgrade.hpp"
#include "support/tls_websocket_peer.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
using Connected = Result<std::shared_ptr<DeviceSocket>>;

// The client side on a context of its own thread, as the link session runs it on its strand.
class ClientSide {
 public:
  ClientSide() : thread_([this] { io_.run(); }) {}
  template <class F>
  auto run(F f) {
    using T = typename decltype(f())::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io_, [f = std::move(f), promise]() -> asio::awaitable<void> { promise->set_value(co_await f()); },
        asio::detached);
    return future;
  }

  std::future<Connected> connect(std::string_view fingerprint, const std::string& address, std::uint16_t port) {
    auto tls = net::pinned_tls_config(fingerprint);
    EXPECT_TRUE(tls);
    SecureWebSocketTarget target{asio::ip::make_address(address), port, address + ":" + std::to_string(port),
                                 "/ws?token=abc"};
    return run([tls = *tls, target]() { return connect_secure_websocket(tls, target); });
  }

  // Connects to the peer and takes the socket; the peer's side of the connection, or null on a failure.
  std::unique_ptr<testing::TlsWebSocketPeerConnection> connect_to(testing::TlsWebSocketPeer& peer) {
    auto connecting = connect(peer.fingerprint(), peer.address(), peer.port());
    auto connection = peer.accept();
    auto connected = connecting.get();
    EXPECT_TRUE(connection);
    EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error());
    if (!connection || !connected) return nullptr;
    socket_ = *connected;
    return connection;
  }

  ~ClientSide() {
    if (socket_)
      run([socket = socket_]() -> asio::awaitable<bool> {
        socket->abort_transport();
        co_return true;
      }).wait();
    socket_.reset();
    // The reader ends once the transport is shut; then the context runs out of work.
    work_.reset();
    thread_.join();
  }

  std::shared_ptr<DeviceSocket> socket_;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST(SecureWebSocketClient, ExchangesTextsAndEndsAtAMessageOverTheDeviceLimit) {
  testing::TlsWebSocketPeer peer(0, "127.0.0.1");
  ClientSide client;
  auto connection = client.connect_to(peer);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->target(), "/ws?token=abc");
  auto socket = client.socket_;

  auto writing = client.run([socket]() { return socket->write_text("from the client"); });
  EXPECT_TRUE(writing.get());
  EXPECT_EQ(connection->read_text(), "from the client");

  // A ping is answered by the client itself while it reads.
  bool ponged = false;
  connection->stream().control_callback([&](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::pong) ponged = true;
  });
  boost::system::error_code ec;
  connection->stream().ping({}, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(connection->write_text("to the client"));
  auto reading = client.run([socket]() { return socket->read(); });
  const IncomingFrame first = reading.get();
  EXPECT_EQ(first.kind, IncomingFrame::Kind::text);
  EXPECT_EQ(first.data, "to the client");
  auto writing_after = client.run([socket]() { return socket->write_text("after the ping"); });
  EXPECT_TRUE(writing_after.get());
  EXPECT_EQ(connection->read_text(), "after the ping");
  EXPECT_TRUE(ponged);

  // One byte over the limit: the client reads an error, then the end.
  (void)connection->write_text(std::string(kWebSocketMessageLimit + 1, 'x'));
  EXPECT_TRUE(connection->wait_for_end());
  auto over = client.run([socket]() -> asio::awaitable<std::pair<IncomingFrame, std::optional<IncomingFrame>>> {
    IncomingFrame frame = co_await socket->read();
    co_return std::pair{frame, socket->try_read()};
  });
  const auto [frame, after] = over.get();
  EXPECT_EQ(frame.kind, IncomingFrame::Kind::error);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, IncomingFrame::Kind::end);
}

TEST(SecureWebSocketClient, BytesBelowTheReaderCountUntilItHasTakenThem) {
  testing::TlsWebSocketPeer peer(0, "127.0.0.1");
  ClientSide client;
  auto connection = client.connect_to(peer);
  ASSERT_TRUE(connection);
  auto socket = client.socket_;

  // A text that arrives after the first one was read, while the client's thread is busy: its bytes
  // are below the reader until the thread is free again.
  ASSERT_TRUE(connection->write_text("first"));
  auto reading_first = client.run([socket]() { return socket->read(); });
  EXPECT_EQ(reading_first.get().data, "first");
  std::promise<void> written;
  auto seen = client.run([arrived = written.get_future().share(), socket]() -> asio::awaitable<bool> {
    arrived.wait();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!socket->more_input_buffered() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    co_return socket->more_input_buffered();
  });
  ASSERT_TRUE(connection->write_text("second"));
  written.set_value();
  EXPECT_TRUE(seen.get());
  auto reading_second = client.run([socket]() { return socket->read(); });
  EXPECT_EQ(reading_second.get().data, "second");

  // A text and a ping arrive while the client's thread is busy: once the reader has taken the ping
  // (answering it) without making a message, nothing is below any more.
  std::promise<void> gate;
  auto busy = client.run([opened = gate.get_future().share()]() -> asio::awaitable<bool> {
    opened.wait();
    co_return true;
  });
  ASSERT_TRUE(connection->write_text("before the ping"));
  boost::system::error_code ec;
  connection->stream().ping({}, ec);
  ASSERT_FALSE(ec);
  gate.set_value();
  EXPECT_TRUE(busy.get());
  auto reading = client.run([socket]() { return socket->read(); });
  EXPECT_EQ(reading.get().data, "before the ping");
  const auto below = [&] {
    return client.run([socket]() -> asio::awaitable<bool> { co_return socket->more_input_buffered(); }).get();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (below() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(below());
  auto writing = client.run([socket]() { return socket->write_text("after the ping"); });
  EXPECT_TRUE(writing.get());
  EXPECT_EQ(connection->read_text(), "after the ping");
}

TEST(SecureWebSocketClient, AFailedConnectionNamesItsStage) {
  testing::TlsWebSocketPeer peer(0, "127.0.0.1");
  ClientSide client;
  // Another certificate than the pinned one.
  auto refused = client.connect(testing::new_test_identity().certificate_sha256(), peer.address(), peer.port());
  EXPECT_FALSE(peer.accept());
  auto outcome = refused.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "TLS handshake failed: Korvanet certificate fingerprint changed");

  // Nobody listens on the port any more.
  const std::uint16_t closed_port = [] { return testing::TlsWebSocketPeer(0, "127.0.0.1").port(); }();
  auto unreachable = client.connect(peer.fingerprint(), "127.0.0.1", closed_port).get();
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "TCP connect failed: Connection refused");
}

}  // namespace
}  // namespace korvanet::server
