#include "media/https_get.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace korvanet::media {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool valid_port(std::string_view port) { return parse_unsigned_strict(port, 65535).value_or(0) != 0 && port[0] != '+'; }

asio::awaitable<HttpsAnswer> fetch(std::shared_ptr<asio::ssl::context> context, HttpsAddress address,
                                   std::string user_agent, std::size_t body_limit) {
  HttpsAnswer answer;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, address.port, kTuple);
  if (resolve_error) co_return answer;
  beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(address.host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str())) co_return answer;
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(address.host));
  (void)literal;
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kTuple);
  if (connect_error) co_return answer;
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_error) co_return answer;

  http::request<http::empty_body> request{http::verb::get, address.target, 11};
  const bool default_port = address.port == "443";
  const bool v6 = address.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + address.host + "]" : address.host;
  request.set(http::field::host, default_port ? host : host + ":" + address.port);
  request.set(http::field::user_agent, user_agent);
  request.set(http::field::connection, "close");
  auto [write_error, written] = co_await http::async_write(stream, request, kTuple);
  if (write_error) co_return answer;

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(body_limit);
  parser.header_limit(64 * 1024);
  auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (header_error) co_return answer;
  answer.answered = true;
  answer.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::content_type); it != parser.get().end())
    answer.content_type = std::string(it->value());
  auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (body_error) co_return answer;
  answer.body_read = true;
  answer.body = std::move(parser.get().body());
  // The answer is whole; the TLS close is not waited for.
  co_return answer;
}

}  // namespace

std::optional<HttpsAddress> parse_host_setting(std::string_view setting) {
  HttpsAddress address;
  if (setting.empty()) return std::nullopt;
  if (setting.front() == '[') {
    const auto close = setting.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = std::string(setting.substr(1, close - 1));
    setting.remove_prefix(close + 1);
    if (!setting.empty()) {
      if (setting.front() != ':') return std::nullopt;
      address.port = std::string(setting.substr(1));
    }
  } else if (const auto colon = setting.find(':'); colon != std::string_view::npos) {
    address.host = std::string(setting.substr(0, colon));
    address.port = std::string(setting.substr(colon + 1));
  } else {
    address.host = std::string(setting);
  }
  if (address.host.empty() || !valid_port(address.port) || address.host.find_first_of("/?#@ ") != std::string::npos)
    return std::nullopt;
  return address;
}

std::optional<HttpsAddress> parse_https_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || ascii_lower(parsed->scheme()) != "https" || !parsed->has_authority() || parsed->has_userinfo())
    return std::nullopt;
  HttpsAddress address;
  address.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->encoded_host_address())
                                                                     : std::string(parsed->encoded_host());
  if (address.host.empty()) return std::nullopt;
  if (parsed->has_port()) {
    address.port = std::string(parsed->port());
    if (!valid_port(address.port)) return std::nullopt;
  }
  address.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) address.target += "?" + std::string(parsed->encoded_query());
  return address;
}

std::shared_ptr<asio::ssl::context> verifying_client_context() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);  // an empty store fails every handshake, as it should
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  return context;
}

asio::awaitable<HttpsAnswer> https_get(std::shared_ptr<asio::ssl::context> context, HttpsAddress address,
                                       std::string user_agent, std::chrono::milliseconds limit,
                                       std::size_t body_limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Bound before the await (g++ 12 and temporaries of an awaited expression).
  auto race = fetch(std::move(context), std::move(address), std::move(user_agent), body_limit) ||
              timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return HttpsAnswer{};  // the time limit passed first
}

}  // namespace korvanet::media
