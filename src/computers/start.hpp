// The computer links' part of the desktop's start, before the server starts: both stores loaded
// (an unreadable file stays in its store as the load error), the link runtime on `io` installed in
// the server state, a session started for every saved link, the cursor-sharing context built
// around copies, and the four handles registered for the page's commands: "capture", then
// "connections", "links" and "layout". Nothing here waits on the network: the sessions connect
// once `io` runs. Cursor sharing does not run yet.
#pragma once

#include <boost/asio/io_context.hpp>

#include "bridge/command_bridge.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::computers {

void start_computer_links(server::CompanionState& state, bridge::StateRegistry& states, boost::asio::io_context& io);

}  // namespace korvanet::computers
