// The plain HTTP route table: nine routes behind the local request gate, each with one method,
// its token rule and its request reading, plus the routes the server start adds outside the gate.
//
// Route logic is kept apart from the HTTP library: the listener hands the table an HttpRequest
// and writes back the HttpReply. A request goes through two steps so that the listener can refuse
// it before reading its body: `route` decides from the request head (gate, path, method, query,
// content type) and `run` takes the body and calls the handler.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"

namespace korvanet::server {

using RouteHandler = std::function<HttpReply(const AppState&, const RouteInput&)>;

// One handler per route of the table. Before a handler runs, the table has let the request through
// the gate, matched path and method, read the route's query and body (answering their rejections),
// chosen `RouteInput::token` by the route's rule and percent-decoded `RouteInput::asset_id`. The
// paired-device check of the chosen token (401) is the handler's. Handlers may block: the listener
// runs the routes that touch files or the network adapters on the blocking pool.
struct RouteHandlers {
  RouteHandler service_info;          // GET "/"
  RouteHandler connection_endpoints;  // GET "/connection/endpoints"
  RouteHandler pair_info;             // GET "/pair"
  RouteHandler confirm_pairing;       // POST "/pair/confirm"; body: JSON, checked for syntax
  RouteHandler device_status;         // GET "/device/status"; token: query first
  RouteHandler trackpad_input;        // POST "/trackpad/input"; JSON body of at most 16 KiB; token: query first
  RouteHandler asset;                 // GET "/assets/{asset_id}"; token: header first
  RouteHandler blackberry_asset;      // GET "/assets/{asset_id}/blackberry"; token: header first
  RouteHandler web_page;              // GET "/web"
};

// The answer of a route whose service is not part of this build yet: 404, empty body.
RouteHandler unserved_route();
// The routes served by this build; the others answer as unserved.
RouteHandlers default_route_handlers();

// GET "/connection/endpoints": 200 {"endpoints": [...], "ok": true}.

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kTrackpadInputBodyLimit = 16 * 1024;

// `TokenQuery`: the `token` pair of an application/x-www-form-urlencoded query; absent without
// one; the error "duplicate field `token`" for a second one.
Result<std::optional<std::string>> parse_token_query(std::string_view query);
// The token after "Bearer " in the first Authorization header, when that header is usable.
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

  // Adds a route after the table was built; it is served outside the gate.
  void add_ungated_route(std::string method, std::string path, RouteHandler handler, bool blocking = false);

  Decision route(const HttpRequest& head) const;
  // Calls the handler with the body (at most `body_limit` bytes, read by the listener).
  HttpReply run(const AppState& state, Accepted accepted, std::string body) const;
  // Both steps, with the body limit checked on `request.body`.
  HttpReply handle(const AppState& state, HttpRequest request) const;

  // 413 for a body over the route's limit.
  static HttpReply body_too_large();

 private:
  friend RouteTable build_router(RouteHandlers handlers);
  enum class PathKind { exact, asset, blackberry_asset };
  enum class TokenRule { none, query_first, header_first };
  struct Route {
    std::string method;
    std::string path;  // the exact path, or the literal parts of a pattern
    PathKind kind = PathKind::exact;
    TokenRule token = TokenRule::none;
    bool json_body = false;
    std::size_t body_limit = kDefaultBodyLimit;
    bool blocking = false;
    bool gated = true;
    RouteHandler handler;
  };
  static bool matches(const Route& route, std::string_view path, std::string& raw_segment);

  std::vector<Route> routes_;
};

// A new, independent table with the nine routes, their limits and the gate.
RouteTable build_router(RouteHandlers handlers = default_route_handlers());

}  // namespace korvanet::server
