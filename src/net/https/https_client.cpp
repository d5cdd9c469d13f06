#include "net/https/https_client.hpp"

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
#include "net/tls/tls_config.hpp"

namespace korvanet::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

bool valid_port(std::string_view port) { return parse_unsigned_strict(port, 65535).value_or(0) != 0 && port[0] != '+'; }

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // The packed OpenSSL code, widened without its sign.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(static_cast<unsigned int>(ec.value())));
    if (reason != nullptr) return std::string("TLS failure: ") + reason;
  }
  return ec.message();
}

// How the connection is secured: no TLS, the trust store and the server's name, or one pinned
// certificate (the context's own certificate check).
enum class Security { plain, verified, pinned };

// Sends the request and reads the answer on a connected (and, for TLS, handshaken) stream.
template <class Stream>
asio::awaitable<void> exchange(Stream& stream, const HttpsRequest& request, const RequestPayload& payload,
                               std::string_view default_port, HttpsAnswer& answer) {
  const HttpsAddress& address = request.address;
  const bool post = payload.method == RequestPayload::Method::post;
  http::request<http::string_body> message{post ? http::verb::post : http::verb::get, address.target, 11};
  const bool v6 = address.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + address.host + "]" : address.host;
  message.set(http::field::host, address.port == default_port ? host : host + ":" + address.port);
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.set(http::field::connection, "close");
  if (post) {
    message.body() = payload.body;
    message.prepare_payload();
  }
  auto [write_error, written] = co_await http::async_write(stream, message, kTuple);
  if (write_error) {
    answer.error = error_text(write_error);
    co_return;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The announced length is judged below, after the status; the bound then holds for bodies whose
  // end only the closed connection tells.
  parser.body_limit(boost::none);
  parser.header_limit(kHeaderLimit);
  auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (header_error) {
    answer.error = error_text(header_error);
    co_return;
  }
  answer.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::content_type); it != parser.get().end()) {
    answer.content_type = std::string(it->value());
  }
  if (auto length = parser.content_length()) answer.content_length = *length;
  answer.answered = true;
  if (!request.read_body) co_return;
  if (answer.status >= 400 && answer.status <= 599 && !request.read_error_body) co_return;
  if (answer.content_length && *answer.content_length > request.body_limit) {
    answer.body_too_large = true;
    co_return;
  }
  // Every byte after the head counts toward the bound, chunk sizes and extensions included: the
  // buffer holds at most one byte past it, so an endless chunk line ends at the bound.
  parser.body_limit(request.body_limit);
  if (buffer.size() > request.body_limit) {
    answer.body_too_large = true;
    co_return;
  }
  buffer.max_size(request.body_limit + 1);
  std::size_t taken = 0;
  while (!parser.is_done()) {
    auto [body_error, body_bytes] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    taken += body_bytes;
    if (body_error == http::error::body_limit || body_error == http::error::buffer_overflow ||
        taken > request.body_limit) {
      answer.body_too_large = true;
      co_return;
    }
    if (body_error) {
      answer.body_error = error_text(body_error);
      co_return;
    }
  }
  answer.body = std::move(parser.get().body());
  answer.body_read = true;
  // The answer is whole; the TLS close is not waited for.
}

// Fills `answer` as it goes, so a time limit that cuts it off knows how far it came.
asio::awaitable<void> fetch(Security mode, std::shared_ptr<asio::ssl::context> context, HttpsRequest request,
                            RequestPayload payload, std::shared_ptr<HttpsAnswer> answer) {
  const HttpsAddress& address = request.address;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, address.port, kTuple);
  if (resolve_error) {
    answer->error = "could not resolve " + address.host + ": " + resolve_error.message();
    co_return;
  }
  const auto connect_failure = [&](const boost::system::error_code& ec) {
    answer->error = "could not connect to " + address.host + ": " + ec.message();
  };
  if (mode == Security::plain) {
    beast::tcp_stream stream(executor);
    auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kTuple);
    if (connect_error) co_return connect_failure(connect_error);
    co_await exchange(stream, request, payload, "80", *answer);
    co_return;
  }

  beast::ssl_stream<beast::tcp_stream> stream(executor, *context);
  boost::system::error_code literal_error;
  asio::ip::make_address(address.host, literal_error);
  // Server name indication is for host names only.
  if (literal_error && !SSL_set_tlsext_host_name(stream.native_handle(), address.host.c_str())) {
    answer->error = "could not set the TLS server name";
    co_return;
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  // A pinned certificate names its server by itself; its context checks it in place of the chain.
  if (mode == Security::verified) stream.set_verify_callback(asio::ssl::host_name_verification(address.host));
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kTuple);
  if (connect_error) co_return connect_failure(connect_error);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_error) {
    // A refused certificate says why; OpenSSL's first queued error is often a lower layer's.
    const long verdict = SSL_get_verify_result(stream.native_handle());
    if (mode == Security::pinned) {
      answer->error = security::client_handshake_failure_text(stream.native_handle(), error_text(handshake_error));
    } else {
      answer->error = verdict != X509_V_OK ? std::string("TLS failure: certificate verify failed: ") +
                                                 X509_verify_cert_error_string(verdict)
                                           : error_text(handshake_error);
    }
    co_return;
  }
  co_await exchange(stream, request, payload, "443", *answer);
}

asio::awaitable<HttpsAnswer> limited_fetch(Security mode, std::shared_ptr<asio::ssl::context> context,
                                           HttpsRequest request, RequestPayload payload) {
  using namespace asio::experimental::awaitable_operators;
  auto answer = std::make_shared<HttpsAnswer>();
  const bool read_body = request.read_body;
  const bool read_error_body = request.read_error_body;
  asio::steady_timer timer(co_await asio::this_coro::executor, request.limit);
  // Bound before the await (g++ 12 and temporaries of an awaited expression).
  auto race = fetch(mode, std::move(context), std::move(request), std::move(payload), answer) ||
              timer.async_wait(asio::use_awaitable);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) {
    // The time limit passed first: whatever stage was under way failed with it.
    const std::string timed_out = "operation timed out";
    if (!answer->answered) {
      answer->error = timed_out;
    } else if (!answer->body_read && !answer->body_too_large && (answer->status < 400 || read_error_body) &&
               read_body) {
      answer->body_error = timed_out;
    }
  }
  co_return std::move(*answer);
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

std::string status_text(unsigned status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return std::to_string(status) + " " +
         (reason == "Unknown Status" ? std::string("<unknown status code>") : std::string(reason));
}

std::shared_ptr<asio::ssl::context> verifying_client_context() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);  // an empty store fails every handshake, as it should
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  return context;
}

asio::awaitable<HttpsAnswer> https_get(std::shared_ptr<asio::ssl::context> context, HttpsRequest request) {
  return limited_fetch(Security::verified, std::move(context), std::move(request), {});
}

asio::awaitable<HttpsAnswer> http_request(HttpsRequest request, RequestPayload payload) {
  return limited_fetch(Security::plain, nullptr, std::move(request), std::move(payload));
}

Result<std::shared_ptr<asio::ssl::context>> pinned_tls_config(std::string_view fingerprint) {
  return security::make_tls_client_context(fingerprint);
}

Result<PinnedClient> build_pinned_client(std::string_view fingerprint) {
  auto context = pinned_tls_config(fingerprint);
  if (!context) return fail(context.error());
  return PinnedClient{std::move(*context), kPinnedRequestLimit};
}

asio::awaitable<HttpsAnswer> send_pinned(const PinnedClient& client, HttpsRequest request, RequestPayload payload) {
  request.limit = client.limit;
  return limited_fetch(Security::pinned, client.context, std::move(request), std::move(payload));
}

}  // namespace korvanet::net
