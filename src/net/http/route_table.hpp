// The open HTTP route table: each subsystem adds its routes with `add_route`, naming the method,
// the path (exact, or with one "{name}" segment), how the request is read and who may call it.
//
// Route logic is kept apart from the HTTP library: the listener hands the table an HttpRequest
// and writes back the answer. A request goes through two steps so that the listener can refuse
// it before reading its body: `route` decides from the request head (gate, path, method, path
// parameter, query, content type) and `run` takes the body and calls the handler. Handlers carry
// whatever state they need; the table holds none.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "net/http/connection_takeover.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"

namespace korvanet::server {

// Called once the table has let the request through the gate, matched path and method, read the
// path parameter, the query and the body (answering their rejections) and chosen
// `RouteInput::token` by the route's rule. Checking the token is the handler's. A blocking handler
// may block: the listener runs it on the blocking pool.
using RouteHandler = std::function<HttpReply(const RouteInput&)>;
// The same for a route that may take its connection over.
using TakeoverHandler = std::function<RouteOutcome(const RouteInput&)>;

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kTrackpadInputBodyLimit = 16 * 1024;

enum class TokenRule {
  none,
  query_first,   // the query's `token` when the query has one, else the Bearer value
  header_first,  // the Bearer value when there is one, else the query's `token`
};

struct RouteOptions {
  TokenRule token = TokenRule::none;
  // The body is read (at most `body_limit` bytes), must be declared JSON and is parsed once into
  // `RouteInput::json_events`; otherwise the body is never read.
  bool json_body = false;
  std::size_t body_limit = kDefaultBodyLimit;
  bool blocking = false;
  // Behind the local request gate; routes outside it ("/ws", "/computer/revoke-self") are
  // served to any peer.
  bool local_only = true;
};

// `TokenQuery`: the `token` pair of an application/x-www-form-urlencoded query; absent without
// one; the error "duplicate field `token`" for a second one.
Result<std::optional<std::string>> parse_token_query(std::string_view query);
// The token after "Bearer " in the first Authorization header, when that header is usable; an
// empty one for a value of exactly "Bearer ".
std::optional<std::string> bearer_value(const HttpRequest& request);

class RouteTable {
 public:
  // What the table read from the request head for an accepted request.
  struct Accepted {
    std::size_t route = 0;
    RouteInput input;         // the request without its body yet
    bool reads_body = false;  // whether the route takes the body; otherwise it is not read
    std::size_t body_limit = kDefaultBodyLimit;
    bool head_only = false;  // a HEAD on a GET route: the GET answer without its body
    bool blocking = false;   // run on the blocking pool
  };
  using Decision = std::variant<HttpReply, Accepted>;

  // `path` is exact ("/pair") or has one "{name}" segment ("/assets/{asset_id}/blackberry"),
  // which matches one non-empty segment, percent-decoded into `RouteInput::asset_id`.
  void add_route(std::string method, std::string path, RouteOptions options, RouteHandler handler);
  void add_takeover_route(std::string method, std::string path, RouteOptions options, TakeoverHandler handler);

  Decision route(const HttpRequest& head) const;
  // The same, moving the head into the accepted request instead of copying it.
  Decision route(HttpRequest&& head) const;
  // The same for a head already in `accepted.input.request`, where it stays; the rest of
  // `accepted` is set afresh. A connection reuses one `accepted` for its requests, so their
  // strings keep their storage. The refusal, or none when the request is accepted.
  std::optional<HttpReply> route_in_place(Accepted& accepted) const;
  // Calls the handler with the body (at most `body_limit` bytes, read by the listener).
  RouteOutcome run(Accepted accepted, std::string body) const;
  // The same with the body already in `accepted.input.request.body`.
  RouteOutcome run_in_place(Accepted& accepted) const;
  // Both steps, with the body limit checked on `request.body`. A taken-over connection shows as
  // 101 and a dropped one as status 0, both without a body.
  HttpReply handle(HttpRequest request) const;

  // 413 for a body over the route's limit.
  static HttpReply body_too_large();

 private:
  struct Route {
    std::string method;
    std::string prefix;  // the whole path, or the part before the "{name}" segment
    std::string suffix;  // the part after the "{name}" segment
    bool has_parameter = false;
    RouteOptions options;
    TakeoverHandler handler;
  };
  static bool matches(const Route& route, std::string_view path, std::string_view& raw_segment);
  // Fills everything of `accepted` but the request from `head`; the refusal, if any.
  std::optional<HttpReply> decide(const HttpRequest& head, Accepted& accepted) const;

  std::vector<Route> routes_;
};

}  // namespace korvanet::server
