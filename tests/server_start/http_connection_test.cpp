// The HTTP connection code on loopback sockets: request-read deadlines, the per-peer connection
// limit and header values as sent (private network namespace).
#include "net/http/http_connection.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Short, so that a dropped peer is seen soon; nothing here waits for it to pass.
constexpr std::chrono::milliseconds kShortRequestRead{300};

class HttpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<RouteTable>();
    // Answers with the token chosen header first: null when there was no Bearer value.
    table->add_route("GET", "/token", {.token = TokenRule::header_first}, [](const RouteInput& input) {
      return HttpReply::json(200, {{"token", input.token ? nlohmann::json(*input.token) : nlohmann::json(nullptr)}});
    });
    context_ = HttpServeContext{table, HttpLimits{.request_read = kShortRequestRead},
                                std::make_shared<PeerConnections>(kPerPeer)};
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve_plain_connection(std::move(socket), context_), asio::detached);
    }
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    return socket;
  }
  static http::response<http::string_body> get(tcp::socket& socket, const std::string& extra_headers = "") {
    const std::string text = "GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
    asio::write(socket, asio::buffer(text));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }
  // Blocks until the server closes the connection: true when it ends without another byte.
  static bool closed_by_server(tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

  static constexpr std::size_t kPerPeer = 3;
  asio::io_context io_;
  asio::io_context client_io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  HttpServeContext context_;
  std::thread thread_;
};

TEST_F(HttpConnectionTest, SlowPeerIsDroppedWhileOthersAreServed) {
  tcp::socket slow = connect();
  asio::write(slow, asio::buffer(std::string("GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\n")));  // never ends
  tcp::socket idle = connect();                                                                // sends nothing

  tcp::socket other = connect();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(other).result_int(), 200u);

  EXPECT_TRUE(closed_by_server(slow));
  EXPECT_TRUE(closed_by_server(idle));
  // The deadline is per request: a kept-alive connection that goes quiet is dropped the same way.
  EXPECT_TRUE(closed_by_server(other));
}

TEST_F(HttpConnectionTest, OnePeerHoldsAtMostItsLimitOfConnections) {
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < kPerPeer; ++i) {
    held.push_back(connect());
    EXPECT_EQ(get(held.back()).result_int(), 200u);  // each is admitted before the next one connects
  }
  tcp::socket over = connect();
  EXPECT_TRUE(closed_by_server(over));
  for (auto& socket : held) EXPECT_EQ(get(socket).result_int(), 200u);
}

TEST_F(HttpConnectionTest, AuthorizationValueIsReadAsSent) {
  struct Case {
    std::string header;
    nlohmann::json token;
  };
  const Case cases[] = {
      {"Authorization: Bearer \r\n", ""},  // an empty token, not a missing one
      {"Authorization: Bearer\r\n", nullptr},
      {"Authorization:   Bearer x \r\n", "x "},
      {"Authorization: Bearer  x\r\n", " x"},
      {"Authorization: Basic x\r\nAuthorization: Bearer y\r\n", nullptr},  // only the first one counts
      {"X-Other: 1\r\nauthorization: Bearer \t\r\n", "\t"},
      {"", nullptr},
  };
  tcp::socket socket = connect();
  for (const auto& c : cases) {
    auto response = get(socket, c.header);
    ASSERT_EQ(response.result_int(), 200u) << c.header;
    EXPECT_EQ(nlohmann::json::parse(response.body())["token"], c.token) << c.header;
  }
}

}  // namespace
}  // namespace korvanet::server
