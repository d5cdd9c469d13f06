// Completing an accepted "/ws" upgrade on a plain or TLS connection and running the device session
// on it. Only the takeover of the "/ws" route includes this header.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/http/upgraded_connection.hpp"
#include "net/ws/websocket_upgrade.hpp"

namespace korvanet::server {

// Answers 101 with the 4 MiB message and frame limits set and runs `session` on the connection;
// returns when the session has ended. A client that goes away before the upgrade has completed
// starts no session.
boost::asio::awaitable<void> serve_device_websocket(std::unique_ptr<UpgradedConnection> connection,
                                                    DeviceSessionStart session);

}  // namespace korvanet::server
