// One HTTPS GET with a total time limit (resolving, connecting, the TLS handshake, sending and
// receiving the whole answer) and a bound on the body. The server's certificate is verified
// against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its name;
// verification is never switched off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio::ssl {
class context;
}

namespace korvanet::net {

struct HttpsAddress {
  std::string host;
  std::string port = "443";
  std::string target = "/";  // path and query, already encoded
};

// "host" or "host:port" (a bracketed IPv6 literal allowed); none when malformed.
std::optional<HttpsAddress> parse_host_setting(std::string_view setting);
// An absolute "https://" address; none for any other scheme or a malformed one.
std::optional<HttpsAddress> parse_https_url(std::string_view url);

// "404 Not Found"; "<unknown status code>" in place of a reason the library does not know.
std::string status_text(unsigned status);

struct HttpsRequest {
  HttpsAddress address;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Host and Connection
  std::chrono::milliseconds limit{10'000};
  std::size_t body_limit = 1 << 20;
};

struct HttpsAnswer {
  bool answered = false;  // false: no answer head; `error` says why
  std::string error;      // resolve, connect, TLS, send or head failure, or the time limit
  unsigned status = 0;
  std::string content_type;                     // the first Content-Type value, as sent
  std::optional<std::uint64_t> content_length;  // as announced
  // The body is not read for the error statuses 400 to 599. Not read: `body_too_large` when the announced
  // or actual length passed the bound, else `body_error` says why (empty for an error status).
  bool body_read = false;
  bool body_too_large = false;
  std::string body_error;
  std::string body;
};

// A client context that verifies peers; one context serves any number of requests.
std::shared_ptr<boost::asio::ssl::context> verifying_client_context();

boost::asio::awaitable<HttpsAnswer> https_get(std::shared_ptr<boost::asio::ssl::context> context, HttpsRequest request);

}  // namespace korvanet::net
