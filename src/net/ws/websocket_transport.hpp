// Completing an accepted "/ws" upgrade on a plain or TLS connection and running the device session
// on it. Only the HTTP connection code includes this header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "net/ws/websocket_upgrade.hpp"

namespace korvanet::server {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Answers 101 with the 4 MiB message and frame limits set and runs `upgrade.session` on the
// connection; returns when the session has ended. A client that goes away before the upgrade has
// completed starts no session.
boost::asio::awaitable<void> serve_device_websocket(boost::beast::tcp_stream stream, UpgradeRequest request,
                                                    DeviceUpgrade upgrade);
boost::asio::awaitable<void> serve_device_websocket(boost::beast::ssl_stream<boost::beast::tcp_stream> stream,
                                                    UpgradeRequest request, DeviceUpgrade upgrade);

}  // namespace korvanet::server
