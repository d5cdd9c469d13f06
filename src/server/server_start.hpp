// Starting the companion server.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/companion_state.hpp"

namespace korvanet::server {

// Headless mode's server task: owns the state and serves on `listen_address` ("0.0.0.0:{port}")
// until the runtime stops. Reports its own failures on standard error.
boost::asio::awaitable<void> run_headless_companion_server(CompanionState state, std::string listen_address);

}  // namespace korvanet::server
