// The answers of a route that may take its connection over (the "/ws" upgrade): an ordinary
// reply, the task that takes the connection once its request head is read, or a drop without
// any answer. Only the HTTP connection code and the code that takes connections over see the
// Beast types of `UpgradedConnection` (net/http/upgraded_connection.hpp).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "net/http/http_reply.hpp"

namespace korvanet::server {

struct UpgradedConnection;

// Runs on the connection after the HTTP layer has left it; the task ends with the connection.
struct ConnectionTakeover {
  std::function<boost::asio::awaitable<void>(std::unique_ptr<UpgradedConnection>)> run;
};
// The request cannot be answered (a poisoned lock): `error` is logged and the connection closed.
struct DropConnection {
  std::string error;
};
using RouteOutcome = std::variant<HttpReply, ConnectionTakeover, DropConnection>;

}  // namespace korvanet::server
