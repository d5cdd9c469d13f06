// The computer links' part of the desktop's start, before the server starts: both stores loaded
// (an unreadable file stays in its store as the load error), the link runtime on `io` installed in
// the server state with the performer of received input, a session started for every saved link,
// the cursor-sharing context built around copies with its fallback and automatic-sharing tasks,
// and the four handles registered for the page's commands: "capture", then "connections", "links"
// and "layout". Nothing here waits on the network: the sessions connect once `io` runs.
#pragma once

#include <boost/asio/io_context.hpp>

#include "bridge/command_bridge.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::computers {

void start_computer_links(server::CompanionState& state, bridge::StateRegistry& states, boost::asio::io_context& io);

// Ends cursor sharing (the hook thread joined, any capture ended) at the exit; safe to run twice
// and without a start.
void stop_computer_links_capture(const bridge::StateRegistry& states);

}  // namespace korvanet::computers
