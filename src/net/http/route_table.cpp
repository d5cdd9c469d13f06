#include "net/http/route_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/json/bounds.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "net/http/json_body.hpp"
#include "net/http/local_request_gate.hpp"

namespace korvanet::server {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> parse_token_query(std::string_view query) {
  std::optional<std::string> token;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = utf8_lossy(percent_decode(pair.substr(0, eq), true));
    if (name != "token") continue;
    if (token) return fail("duplicate field `token`");
    token = eq == std::string_view::npos ? std::string() : utf8_lossy(percent_decode(pair.substr(eq + 1), true));
  }
  return token;
}

std::optional<std::string> bearer_value(const HttpRequest& request) {
  const auto value = request.header("authorization");
  if (!value || !is_visible_ascii_or_tab(*value) || !value->starts_with("Bearer ")) return std::nullopt;
  return std::string(value->substr(7));
}

void RouteTable::add_route(std::string method, std::string path, RouteOptions options, RouteHandler handler) {
  add_takeover_route(
      std::move(method), std::move(path), options,
      [handler = std::move(handler)](const RouteInput& input) -> RouteOutcome { return handler(input); });
}

void RouteTable::add_takeover_route(std::string method, std::string path, RouteOptions options,
                                    TakeoverHandler handler) {
  Route r;
  r.method = std::move(method);
  const auto open = path.find('{');
  const auto close = open == std::string::npos ? std::string::npos : path.find('}', open);
  if (close != std::string::npos) {
    r.prefix = path.substr(0, open);
    r.suffix = path.substr(close + 1);
    r.has_parameter = true;
  } else {
    r.prefix = std::move(path);
  }
  r.options = options;
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool RouteTable::matches(const Route& route, std::string_view path, std::string_view& raw_segment) {
  if (!route.has_parameter) return path == route.prefix;
  if (path.size() <= route.prefix.size() + route.suffix.size()) return false;
  if (!path.starts_with(route.prefix) || !path.ends_with(route.suffix)) return false;
  const std::string_view segment =
      path.substr(route.prefix.size(), path.size() - route.prefix.size() - route.suffix.size());
  if (segment.find('/') != std::string_view::npos) return false;
  raw_segment = segment;
  return true;
}

RouteTable::Decision RouteTable::route(const HttpRequest& head) const {
  Accepted accepted;
  if (auto refused = decide(head, accepted)) return std::move(*refused);
  accepted.input.request = head;
  return accepted;
}

RouteTable::Decision RouteTable::route(HttpRequest&& head) const {
  Accepted accepted;
  if (auto refused = decide(head, accepted)) return std::move(*refused);
  accepted.input.request = std::move(head);
  return accepted;
}

std::optional<HttpReply> RouteTable::route_in_place(Accepted& accepted) const {
  return decide(accepted.input.request, accepted);
}

// Walks the table without building anything: a request costs no allocation until it is accepted.
std::optional<HttpReply> RouteTable::decide(const HttpRequest& head, Accepted& accepted) const {
  bool on_path = false;
  bool gated = false;
  std::optional<std::size_t> chosen;
  std::string_view raw_segment;
  const bool is_head = head.method == "HEAD";
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    std::string_view segment;
    if (!matches(routes_[i], head.path, segment)) continue;
    on_path = true;
    gated = gated || routes_[i].options.local_only;
    if (!chosen && (routes_[i].method == head.method || (is_head && routes_[i].method == "GET"))) {
      chosen = i;
      raw_segment = segment;
    }
  }
  // A path that only routes outside the gate serve is not inspected by it.
  if (!on_path || gated) {
    if (auto refused = local_request_gate(head)) return refused;
  }
  if (!on_path) return HttpReply::empty(404);

  if (!chosen) {
    std::string allow;
    for (const Route& r : routes_) {
      std::string_view segment;
      if (!matches(r, head.path, segment)) continue;
      if (!allow.empty()) allow += ",";
      allow += r.method == "GET" ? "GET,HEAD" : r.method;
    }
    HttpReply reply = HttpReply::empty(405);
    reply.headers.emplace_back("Allow", allow);
    return reply;
  }
  const Route& r = routes_[*chosen];
  const RouteOptions& o = r.options;

  accepted.route = *chosen;
  accepted.reads_body = o.json_body;
  accepted.body_limit = o.body_limit;
  accepted.head_only = is_head;
  accepted.blocking = o.blocking;
  // Nothing of an earlier request on the same connection stays.
  accepted.input.token.reset();
  accepted.input.asset_id.clear();
  accepted.input.json_events.reset();

  // The path parameter is read first, then the query, then the body.
  if (r.has_parameter) {
    std::string decoded = percent_decode(raw_segment, false);
    if (!is_valid_utf8(decoded)) return HttpReply::text(400, "Invalid URL: the path segment is not valid UTF-8");
    accepted.input.asset_id = std::move(decoded);
  }
  if (o.token != TokenRule::none) {
    auto query_token = parse_token_query(head.query);
    if (!query_token) return HttpReply::text(400, "Failed to deserialize query string: " + query_token.error());
    auto header_token = bearer_value(head);
    if (o.token == TokenRule::query_first) {
      accepted.input.token = query_token->has_value() ? std::move(*query_token) : std::move(header_token);
    } else {
      accepted.input.token = header_token.has_value() ? std::move(header_token) : std::move(*query_token);
    }
  }
  if (const auto type = head.header("content-type"); o.json_body && !(type && is_json_content_type(*type))) {
    return HttpReply::text(415, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

RouteOutcome RouteTable::run(Accepted accepted, std::string body) const {
  accepted.input.request.body = std::move(body);
  return run_in_place(accepted);
}

RouteOutcome RouteTable::run_in_place(Accepted& accepted) const {
  const Route& r = routes_.at(accepted.route);
  const std::string& body = accepted.input.request.body;
  if (r.options.json_body) {
    // Bounded before the parser allocates anything for it: a container costs more than its two
    // bytes, so arrays and objects count against the same bound as values.
    if (auto bound = strict_json::exceeds_bounds(body, kMaxJsonBodyValues, kMaxJsonBodyValues)) {
      if (bound->kind == strict_json::Failure::data)
        return HttpReply::text(413, "Failed to buffer the request body: " + bound->message);
      return HttpReply::text(400, "Failed to parse the request body as JSON: " + bound->message);
    }
    // Parsed once here; handlers that decode strictly read these events instead of the text.
    auto events = strict_json::Reader::read_text(body);
    if (!events) {
      const auto& e = events.error();
      return HttpReply::text(400, "Failed to parse the request body as JSON: " +
                                      (e.parser_message.empty() ? e.message : e.parser_message));
    }
    accepted.input.json_events = std::move(*events);
  }
  return r.handler(accepted.input);
}

HttpReply RouteTable::handle(HttpRequest request) const {
  std::string body = std::move(request.body);
  request.body.clear();
  auto decision = route(std::move(request));
  if (auto* reply = std::get_if<HttpReply>(&decision)) return std::move(*reply);
  auto& accepted = std::get<Accepted>(decision);
  if (accepted.reads_body && body.size() > accepted.body_limit) return body_too_large();
  if (!accepted.reads_body) body.clear();
  const bool head_only = accepted.head_only;
  RouteOutcome outcome = run(std::move(accepted), std::move(body));
  if (std::holds_alternative<ConnectionTakeover>(outcome)) return HttpReply::empty(101);
  if (std::holds_alternative<DropConnection>(outcome)) return HttpReply::empty(0);
  HttpReply reply = std::move(std::get<HttpReply>(outcome));
  if (head_only) reply.body.clear();
  return reply;
}

HttpReply RouteTable::body_too_large() {
  return HttpReply::text(413, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace korvanet::server
