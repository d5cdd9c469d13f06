// The page's computer-link commands built so far: pairing with another desktop and reading the
// arrangement. Their states are the handles "links", "layout" and "connections".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/command_bridge.hpp"
#include "computers/handles.hpp"

namespace korvanet::computers {

// Pairs, then places a computer the layout does not hold yet, saves the layout, restarts its link
// session and shares the layout; the new link's summary. A placement or layout failure after the
// link was stored answers its text and leaves the link stored.
boost::asio::awaitable<bridge::Answer> pair_computer(bridge::CallContext call);

// {"computers": [placements]}, or the layout store's load error.
bridge::Answer computer_layout(const bridge::CallContext& call);

}  // namespace korvanet::computers
