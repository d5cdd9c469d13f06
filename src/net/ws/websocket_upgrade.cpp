#include "net/ws/websocket_upgrade.hpp"

#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "security/paired_devices.hpp"
#include "hub/device_connections.hpp"
#include "hub/device_session.hpp"
#include "net/http/route_table.hpp"

namespace korvanet::server {

namespace {

// Whether the comma-separated header value lists `token` (ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view item = trim_spaces_and_tabs(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (ascii_lower(item) == token) return true;
  }
  return false;
}

UpgradeDecision decide(const AppState& state, const HttpRequest& request, bool secure) {
  auto query_token = parse_token_query(request.query);
  if (!query_token) return HttpReply::text(400, "Failed to deserialize query string: " + query_token.error());
  if (auto rejection = websocket_upgrade_rejection(request)) return *rejection;

  // The query's token whenever the query has one, else the Bearer value.
  std::optional<std::string> token = query_token->has_value() ? std::move(*query_token) : bearer_value(request);
  if (!token) {
    if (!secure) log_line("[sablecrest] websocket rejected: missing token");
    return HttpReply::empty(401);
  }

  enum class Verdict { unknown, computer, accepted };
  auto verdict = state.state->with([&](ServerState& s) {
    if (!touch_device_last_seen(s, *token)) return Verdict::unknown;
    return s.paired_devices.at(*token).platform == security::kComputerPlatform ? Verdict::computer : Verdict::accepted;
  });
  if (!verdict) return DropConnection{verdict.error()};
  if (*verdict == Verdict::unknown) {
    if (!secure) log_line("[sablecrest] websocket rejected: invalid token");
    return HttpReply::empty(401);
  }
  // Linked computers are admitted only on the TLS listener.
  if (*verdict == Verdict::computer && !secure) return HttpReply::empty(403);
  if (!secure) log_line("[sablecrest] websocket accepted");

  return DeviceUpgrade{[state = clone_app_state(state), token = std::move(*token),
                        secure](std::shared_ptr<DeviceSocket> socket) -> boost::asio::awaitable<void> {
    return device_session(std::move(socket), state, token, secure);
  }};
}

}  // namespace

std::optional<HttpReply> websocket_upgrade_rejection(const HttpRequest& request) {
  if (request.method != "GET") return HttpReply::text(405, "WebSocket upgrade needs the GET method");
  const auto connection = request.header("connection");
  if (!connection || !lists_token(*connection, "upgrade")) {
    return HttpReply::text(400, "Connection header does not ask for an upgrade");
  }
  const auto upgrade = request.header("upgrade");
  if (!upgrade || ascii_lower(*upgrade) != "websocket") return HttpReply::text(400, "Upgrade header is not websocket");
  const auto version = request.header("sec-websocket-version");
  if (!version || *version != "13") return HttpReply::text(400, "Sec-WebSocket-Version header is not 13");
  const auto key = request.header("sec-websocket-key");
  if (!key || key->empty()) return HttpReply::text(400, "Sec-WebSocket-Key header is missing");
  if (request.http_version < 11) return HttpReply::text(426, "This connection cannot be upgraded");
  return std::nullopt;
}

UpgradeDecision websocket_upgrade(const AppState& state, const HttpRequest& request) {
  return decide(state, request, false);
}

UpgradeDecision secure_websocket_upgrade(const AppState& state, const HttpRequest& request) {
  return decide(state, request, true);
}

}  // namespace korvanet::server
