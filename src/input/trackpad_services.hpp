// The trackpad's share of the companion: its device message handlers ("trackpad.mode",
// "trackpad.event"), its HTTP route and its datagram listener.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "hub/dispatcher.hpp"
#include "server/server_start.hpp"

namespace korvanet::input {

// "trackpad.mode": enters trackpad mode when "active" is the boolean true, else leaves it.
boost::asio::awaitable<void> handle_trackpad_mode_message(server::HandlerContext context);
// "trackpad.event": marks activity and queues the whole message for the trackpad worker; a refusal
// is written as "[sablecrest] trackpad.event failed: <text>". Nothing is answered.
boost::asio::awaitable<void> handle_trackpad_event_message(server::HandlerContext context);

void install_trackpad_message_handlers(server::Dispatcher& dispatcher);

// POST "/trackpad/input", and the UDP N + 1 listener in place of the server's stand-in.
void install_trackpad_services(server::ServerServices& services);

}  // namespace korvanet::input
