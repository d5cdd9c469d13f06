// The pinned client against a TLS server in this process: an answer whose body is not wanted ends
// with its head, and a failure's body is read when asked for.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "net/https/https_client.hpp"
#include "support/tls_websocket_peer.hpp"

namespace korvanet::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

TEST(PinnedClient, AnAnswerEndsWithItsHeadWhenNoBodyIsWantedAndAFailuresBodyIsReadWhenAsked) {
  const struct {
    const char* what;
    bool read_body;
    bool read_error_body;
    std::string head;
    std::string body;  // sent after the head; none: held until the client has gone
    bool body_read;
  } cases[] = {
      {"no body wanted", false, false, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "", false},
      {"a failure's body asked for", true, true, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 29\r\n\r\n",
       R"({"error":"pairing_not_saved"})", true},
      {"a failure's body by default", true, false, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 29\r\n\r\n",
       R"({"error":"pairing_not_saved"})", false},
  };
  for (const auto& c : cases) {
    // The limit is far beyond the test's: an answer that waited for the held body would fail it.
    testing::TlsWebSocketPeer peer(0, std::nullopt, std::chrono::seconds(60));
    std::thread server([&] {
      auto socket = peer.accept_tcp();
      if (!socket) return;
      boost::system::error_code ec;
      asio::ssl::stream<asio::ip::tcp::socket&> stream(*socket, *peer.tls());
      stream.handshake(asio::ssl::stream_base::server, ec);
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      if (!ec) http::read(stream, buffer, request, ec);
      if (!ec) asio::write(stream, asio::buffer(c.head + c.body), ec);
      // Held open until the client goes: its read ends then.
      char byte = 0;
      while (!ec) asio::read(stream, asio::buffer(&byte, 1), ec);
    });

    auto client = build_pinned_client(peer.fingerprint());
    ASSERT_TRUE(client.has_value()) << client.error();
    client->limit = std::chrono::seconds(60);
    HttpsRequest request;
    request.address = HttpsAddress{peer.address(), std::to_string(peer.port()), "/computer/revoke-self"};
    request.read_body = c.read_body;
    request.read_error_body = c.read_error_body;
    asio::io_context io;
    std::promise<HttpsAnswer> answered;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto sending = send_pinned(*client, request, post_body({}));
          answered.set_value(co_await std::move(sending));
        },
        asio::detached);
    io.run();
    server.join();
    const HttpsAnswer answer = answered.get_future().get();
    ASSERT_TRUE(answer.answered) << c.what << ": " << answer.error;
    EXPECT_EQ(answer.body_read, c.body_read) << c.what;
    EXPECT_EQ(answer.body_error, "") << c.what;
    EXPECT_EQ(answer.body, c.body_read ? c.body : "") << c.what;
  }
}

}  // namespace
}  // namespace korvanet::net
