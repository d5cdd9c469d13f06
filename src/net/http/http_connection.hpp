// Serving the route table over one accepted connection, plain or TLS (HTTP/1.1, keep-alive).
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "hub/companion_state.hpp"
#include "net/http/route_table.hpp"
#include "net/ws/websocket_upgrade.hpp"

namespace boost::asio::ssl {
class context;
}

namespace korvanet::server {

struct HttpServeContext {
  AppState state;
  std::shared_ptr<const RouteTable> table;
  // Serves "/ws" on this listener, ahead of the table; empty: the table answers "/ws".
  WebSocketUpgradeHandler websocket;
};

// A TLS peer that has not completed its handshake by then is dropped.
inline constexpr std::chrono::seconds kTlsHandshakeLimit{10};

// Serves requests until the peer closes the connection, a request cannot be read, the task is
// cancelled, or an accepted "/ws" upgrade hands the connection to its device session (the task
// then ends with the session). The peer's address is attached to every request.
boost::asio::awaitable<void> serve_plain_connection(boost::asio::ip::tcp::socket socket, HttpServeContext context);
boost::asio::awaitable<void> serve_tls_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<boost::asio::ssl::context> tls,
                                                  HttpServeContext context);

}  // namespace korvanet::server
