// One HTTPS GET with a total time limit (resolving, connecting, the TLS handshake, sending and
// receiving the whole answer) and a bound on the body. The server's certificate is verified
// against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its name.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace boost::asio::ssl {
class context;
}

namespace korvanet::media {

struct HttpsAddress {
  std::string host;
  std::string port = "443";
  std::string target = "/";  // path and query, already encoded
};

// "host" or "host:port" (a bracketed IPv6 literal allowed); none when malformed.
std::optional<HttpsAddress> parse_host_setting(std::string_view setting);
// An absolute "https://" address; none for any other scheme or a malformed one.
std::optional<HttpsAddress> parse_https_url(std::string_view url);

struct HttpsAnswer {
  bool answered = false;  // false: no answer (resolve, connect, TLS, time limit, malformed head)
  unsigned status = 0;
  std::string content_type;  // the first Content-Type value, as sent
  bool body_read = false;    // false: the body failed or exceeded its bound
  std::string body;
};

// A client context that verifies peers; one per lookup serves all its requests.
std::shared_ptr<boost::asio::ssl::context> verifying_client_context();

boost::asio::awaitable<HttpsAnswer> https_get(std::shared_ptr<boost::asio::ssl::context> context, HttpsAddress address,
                                              std::string user_agent, std::chrono::milliseconds limit,
                                              std::size_t body_limit);

}  // namespace korvanet::media
