#include "net/ws/websocket_upgrade.hpp"

#include "common/text.hpp"
#include "net/ws/websocket_transport.hpp"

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

ConnectionTakeover websocket_takeover(DeviceSessionStart session) {
  return {[session = std::move(session)](std::unique_ptr<UpgradedConnection> connection) {
    return serve_device_websocket(std::move(connection), session);
  }};
}

}  // namespace korvanet::server
