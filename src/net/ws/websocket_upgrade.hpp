// "/ws" on both listeners: the checks before a device's connection is upgraded to a WebSocket.
//
// The request is judged from its head alone. A usable upgrade request carrying the token of a
// paired device is accepted (a linked computer only on the TLS listener) and its connection is
// handed to the device session once the upgrade has completed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "hub/companion_state.hpp"
#include "net/ws/device_socket.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"

namespace korvanet::server {

// Message and frame limit of a device WebSocket.
inline constexpr std::size_t kWebSocketMessageLimit = 4 * 1024 * 1024;

// Accepted: what runs on the upgraded connection.
struct DeviceUpgrade {
  std::function<boost::asio::awaitable<void>(std::shared_ptr<DeviceSocket>)> session;
};
// The request cannot be answered (a poisoned lock); the connection is closed without an answer.
struct DropConnection {
  std::string error;
};
using UpgradeDecision = std::variant<HttpReply, DeviceUpgrade, DropConnection>;
using WebSocketUpgradeHandler = std::function<UpgradeDecision(const AppState&, const HttpRequest&)>;

// The standard refusal of a request that is not a usable WebSocket upgrade: 405 for another method
// than GET, 400 for a missing or wrong Connection, Upgrade, Sec-WebSocket-Version (13) or
// Sec-WebSocket-Key header, 426 for a connection that cannot be upgraded (before HTTP/1.1).
std::optional<HttpReply> websocket_upgrade_rejection(const HttpRequest& request);

// The main listener's "/ws": logs its refusals and acceptances; refuses linked computers (403).
UpgradeDecision websocket_upgrade(const AppState& state, const HttpRequest& request);
// The TLS listener's "/ws": no log lines; linked computers are accepted.
UpgradeDecision secure_websocket_upgrade(const AppState& state, const HttpRequest& request);

}  // namespace korvanet::server
