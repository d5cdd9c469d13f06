// "/ws" on both listeners, the HTTP side: the checks before a connection is upgraded to a
// WebSocket, and the takeover that completes the upgrade and runs a device session on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "net/http/connection_takeover.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"
#include "net/ws/device_socket.hpp"

namespace korvanet::server {

// Message and frame limit of a device WebSocket.
inline constexpr std::size_t kWebSocketMessageLimit = 4 * 1024 * 1024;

// What runs on the upgraded connection.
using DeviceSessionStart = std::function<boost::asio::awaitable<void>(std::shared_ptr<DeviceSocket>)>;

// The standard refusal of a request that is not a usable WebSocket upgrade: 405 for another method
// than GET, 400 for a missing or wrong Connection, Upgrade, Sec-WebSocket-Version (13) or
// Sec-WebSocket-Key header, 426 for a connection that cannot be upgraded (before HTTP/1.1).
std::optional<HttpReply> websocket_upgrade_rejection(const HttpRequest& request);

// Answers 101 with the 4 MiB message and frame limits set and runs `session` on the connection;
// the takeover ends when the session has ended. A client that goes away before the upgrade has
// completed starts no session.
ConnectionTakeover websocket_takeover(DeviceSessionStart session);

}  // namespace korvanet::server
