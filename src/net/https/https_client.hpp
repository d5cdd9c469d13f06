// The one outgoing HTTP client: one request with a total time limit (resolving, connecting, the TLS
// handshake, sending and receiving the whole answer) and a bound on the body; redirects are answers
// like any other and are never followed. In its verifying mode the server's certificate is checked
// against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its name; in
// its pinned mode exactly one certificate, named by its SHA-256, takes the trust store's place.
// Verification is never switched off; only the plain mode (no TLS at all) has none.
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

#include "common/result.hpp"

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
  bool read_body = true;         // false: the answer ends with its head, whatever the body
  bool read_error_body = false;  // true: the bodies of 400 to 599 are read as well
};

// What a request sends beside its head: a GET sends nothing, a POST its body with its length.
struct RequestPayload {
  enum class Method { get, post } method = Method::get;
  std::string body;
};
inline RequestPayload post_body(std::string body) { return {RequestPayload::Method::post, std::move(body)}; }

struct HttpsAnswer {
  bool answered = false;  // false: no answer head; `error` says why
  std::string error;      // resolve, connect, TLS, send or head failure, or the time limit
  unsigned status = 0;
  std::string content_type;                     // the first Content-Type value, as sent
  std::optional<std::uint64_t> content_length;  // as announced
  // The body is not read for the error statuses 400 to 599 (unless asked) nor when the request
  // reads no body. Not read: `body_too_large` when the announced
  // or actual length passed the bound, else `body_error` says why (empty for an error status).
  bool body_read = false;
  bool body_too_large = false;
  std::string body_error;
  std::string body;
};

// A client context that verifies peers; one context serves any number of requests.
std::shared_ptr<boost::asio::ssl::context> verifying_client_context();

boost::asio::awaitable<HttpsAnswer> https_get(std::shared_ptr<boost::asio::ssl::context> context, HttpsRequest request);

// The plain mode: the same request over TCP without TLS (the address's port is used as given).
boost::asio::awaitable<HttpsAnswer> http_request(HttpsRequest request, RequestPayload payload = {});

// The pinned mode's TLS client configuration: TLS 1.3 and 1.2 with the stack's defaults, no client
// certificate, and a server certificate accepted only when the SHA-256 of its DER bytes equals
// `fingerprint` (any case). The error is the TLS stack's text.
Result<std::shared_ptr<boost::asio::ssl::context>> pinned_tls_config(std::string_view fingerprint);

// A client trusting one certificate, with its time limit for each request. Immutable; shared freely.
struct PinnedClient {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::chrono::milliseconds limit{6'000};
};
inline constexpr std::chrono::milliseconds kPinnedRequestLimit{6'000};
Result<PinnedClient> build_pinned_client(std::string_view fingerprint);

// One request through the pinned client; a refused certificate is a failed answer whose error is
// "Korvanet certificate fingerprint changed". The request's own limit is replaced by the client's.
boost::asio::awaitable<HttpsAnswer> send_pinned(const PinnedClient& client, HttpsRequest request,
                                                RequestPayload payload = {});

}  // namespace korvanet::net
