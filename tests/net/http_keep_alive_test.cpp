// Requests in a row on one kept-alive connection: the connection reuses its request storage, so
// nothing of one request (fields, target, query, body, token, path parameter, parsed JSON) may show
// in the next, whatever the earlier one was. Served over a socket pair: nothing listens.
#include "net/http/http_connection.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Everything a route can see of its request.
nlohmann::json seen(const RouteInput& input) {
  nlohmann::json fields = nlohmann::json::array();
  for (const auto& [name, value] : input.request.headers) fields.push_back(name + ": " + value);
  return {{"method", input.request.method},
          {"target", input.request.target},
          {"path", input.request.path},
          {"query", input.request.query},
          {"authority", input.request.authority ? nlohmann::json(*input.request.authority) : nlohmann::json(nullptr)},
          {"fields", fields},
          {"body", input.request.body},
          {"token", input.token ? nlohmann::json(*input.token) : nlohmann::json(nullptr)},
          {"asset", input.asset_id},
          {"parsed", input.json_events.has_value()}};
}

class KeptAliveConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<RouteTable>();
    // Sets no token, path parameter or parsed body of its own: what it sees of them is left over.
    table->add_route("GET", "/plain", {}, [](const RouteInput& input) { return HttpReply::json(200, seen(input)); });
    table->add_route("GET", "/seen", {.token = TokenRule::query_first},
                     [](const RouteInput& input) { return HttpReply::json(200, seen(input)); });
    table->add_route("GET", "/assets/{asset_id}", {.token = TokenRule::header_first},
                     [](const RouteInput& input) { return HttpReply::json(200, seen(input)); });
    table->add_route("POST", "/json", {.json_body = true, .body_limit = 64 * 1024},
                     [](const RouteInput& input) { return HttpReply::json(200, seen(input)); });
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    client_.assign(asio::local::stream_protocol(), pair[0]);
    asio::ip::tcp::socket served(io_);
    served.assign(asio::ip::tcp::v4(), pair[1]);
    asio::co_spawn(
        io_, serve_plain_connection(std::move(served), HttpServeContext{table, limits(), nullptr, nullptr, nullptr}),
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  virtual HttpLimits limits() const { return {}; }
  void TearDown() override {
    boost::system::error_code ec;
    client_.close(ec);
    thread_.join();  // the connection ends with the peer's close, and with it the context's work
  }

  http::response<http::string_body> send(const std::string& text) {
    asio::write(client_, asio::buffer(text));
    http::response<http::string_body> response;
    http::read(client_, buffer_, response);
    return response;
  }

  asio::io_context io_;
  asio::io_context client_io_;
  asio::local::stream_protocol::socket client_{client_io_};
  beast::flat_buffer buffer_;
  std::thread thread_;
};

TEST_F(KeptAliveConnectionTest, NothingOfAnEarlierRequestShowsInTheNext) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string big(40 * 1024, 'x');
  const std::string big_body = "{\"a\":\"" + big + "\"}";
  const std::string plain = "GET /plain HTTP/1.1\r\n" + host + "\r\n";
  const nlohmann::json plain_seen = {{"method", "GET"}, {"target", "/plain"},   {"path", "/plain"},
                                     {"query", ""},     {"authority", nullptr}, {"fields", {"host: 127.0.0.1"}},
                                     {"body", ""},      {"token", nullptr},     {"asset", ""},
                                     {"parsed", false}};
  struct Case {
    const char* what;
    std::string first;
    unsigned first_status;
  };
  const Case cases[] = {
      {"a large JSON body with more fields",
       "POST /json HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nX-Extra: 1\r\nX-More: 2\r\n" +
           "Content-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" + big_body,
       200},
      {"a chunked JSON body",
       "POST /json HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
           "2\r\n{}\r\n0\r\n\r\n",
       200},
      {"a body that is not JSON",
       "POST /json HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 3\r\n\r\n{x}", 400},
      {"a token, a query and an authorization",
       "GET /seen?token=abc&x=1 HTTP/1.1\r\n" + host + "Authorization: Bearer q \r\n\r\n", 200},
      {"a path parameter", "GET /assets/icon%2D1 HTTP/1.1\r\n" + host + "Authorization: Bearer t\r\n\r\n", 200},
      {"an absolute-form target", "GET http://127.0.0.1/seen?token=z HTTP/1.1\r\n" + host + "\r\n", 200},
      {"a refused content type", "POST /json HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\n\r\n", 415},
      {"an unknown path", "GET /nothing?token=1 HTTP/1.1\r\n" + host + "X-Extra: 1\r\n\r\n", 404},
      {"a wrong method", "DELETE /plain HTTP/1.1\r\n" + host + "\r\n", 405},
      {"a refused host", "GET /seen HTTP/1.1\r\nHost: example.com\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.first).result_int(), c.first_status) << c.what;
    const auto after = send(plain);
    ASSERT_EQ(after.result_int(), 200u) << c.what;
    EXPECT_EQ(nlohmann::json::parse(after.body()), plain_seen) << c.what;
  }
}

// The large and the chunked first requests above must also have been read whole: their routes saw them.
TEST_F(KeptAliveConnectionTest, BodiesAreReadWholeAndTheirRequestsSeeTheirOwnFields) {
  const std::string body(20 * 1024, 'y');
  const std::string json = "[\"" + body + "\"]";
  const auto first =
      send("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json);
  ASSERT_EQ(first.result_int(), 200u);
  const auto first_seen = nlohmann::json::parse(first.body());
  EXPECT_EQ(first_seen["body"], json);
  EXPECT_EQ(first_seen["parsed"], true);
  EXPECT_EQ(first_seen["fields"].size(), 3u);
  const auto second = send(
      "POST /json HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n");
  ASSERT_EQ(second.result_int(), 200u);
  const auto second_seen = nlohmann::json::parse(second.body());
  EXPECT_EQ(second_seen["body"], "[1,2]");
  EXPECT_EQ(second_seen["fields"],
            nlohmann::json({"host: 127.0.0.1", "content-type: application/json", "transfer-encoding: chunked"}));
}

class ShortDeadlineTest : public KeptAliveConnectionTest {
 protected:
  HttpLimits limits() const override { return {.request_read = std::chrono::milliseconds(600)}; }
};

TEST_F(ShortDeadlineTest, EachRequestHasADeadlineOfItsOwn) {
  // Spaced at half the limit: longer than it together, each well within it.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(send("GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").result_int(), 200u) << i;
  }
  // One that stops half way is still dropped at its deadline (a bounded wait, not a hang).
  const timeval bound{5, 0};
  ASSERT_EQ(::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  asio::write(client_, asio::buffer(std::string("GET /plain HTTP/1.1\r\n")));
  char byte = 0;
  const auto n = ::recv(client_.native_handle(), &byte, 1, 0);
  EXPECT_EQ(n, 0) << "the connection was not closed";
}

}  // namespace
}  // namespace korvanet::server
