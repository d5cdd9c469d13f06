// The LAN discovery responder: answers discovery requests on UDP N+2 and broadcasts the answer
// to 255.255.255.255 every 750 ms. Spawned by the server start; lives as long as the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace korvanet::server {

// Keeps the responder running on `address` ("0.0.0.0:4179" by default), restarting it one second
// after a failure to bind, receive or reply, for ever; a broadcast that cannot leave does not end
// it. `main_port` is the main port the server actually bound; when given, the answer names it,
// otherwise the port is derived from `address` (its port minus 2). The answer names `desktop_id`.
boost::asio::awaitable<void> lan_discovery_task(std::string desktop_id, std::string address,
                                                std::optional<std::uint16_t> main_port = {});

// One run of the responder; returns only with the failure that ended it: binding, a receive, or a
// send of a reply.
boost::asio::awaitable<Status> lan_discovery_responder(std::string desktop_id, std::string address,
                                                       std::optional<std::uint16_t> main_port);

}  // namespace korvanet::server
