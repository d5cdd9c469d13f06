// The page's computer-link commands: finding and pairing with another desktop, the arrangement,
// the list of links and their displays, the cursor-sharing switch, unlinking one computer and
// forgetting every computer pairing. Their states are the handles "links", "layout",
// "connections", "capture" and, for the reset, "pairing".
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge/command_bridge.hpp"
#include "computers/links/handles.hpp"

namespace korvanet::computers {

inline constexpr const char* kUnpairedLayoutComputer = "The layout contains an unpaired computer";
inline constexpr const char* kResetPartlySavedPrefix =
    "Sharing is stopped, but computer pairing could not be fully saved. Retry reset before restarting Korvanet: ";
inline constexpr const char* kSavedAddressInvalid = "Saved computer address is invalid";
inline constexpr const char* kRevokeOffline =
    "The other computer is offline. Try again when it is online, or forget it locally and revoke this computer "
    "there later";
inline constexpr const char* kRevokeRefused =
    "The other computer could not revoke the link. You can forget it locally and revoke this computer there later";

// Every body below, and the record reader of save_computer_layout's "next".
void add_computer_link_commands(bridge::CommandBodies& bodies);

// Pairs, then places a computer the layout does not hold yet, saves the layout, restarts its link
// session and shares the layout; the new link's summary. A placement or layout failure after the
// link was stored answers its text and leaves the link stored.
boost::asio::awaitable<bridge::Answer> pair_computer(bridge::CallContext call);

// {"computers": [placements]}, or the layout store's load error.
bridge::Answer computer_layout(const bridge::CallContext& call);

// The capture state as the page shows it. Start and stop block (the start waits up to 3 s for the
// hook thread): the table runs them on the blocking pool.
bridge::Answer start_computer_capture(const bridge::CallContext& call);
bridge::Answer stop_computer_capture(const bridge::CallContext& call);
bridge::Answer computer_capture_status(const bridge::CallContext& call);

// The desktops announced on the local network (about 3 s of listening; blocking pool).
bridge::Answer discover_nearby_computers(const bridge::CallContext& call);

// Stores "next" when every id in it is known, shares it, and ends a capture whose target it
// disables or drops; the stored {"computers": [...]}.
bridge::Answer save_computer_layout(const bridge::CallContext& call);

// The saved links in store order (never a token), then the computers known only from the layout.
bridge::Answer computer_links(const bridge::CallContext& call);

// {"local": this desktop's displays read now, "peers": {id: displays, ...}} in key order.
bridge::Answer computer_display_topologies(const bridge::CallContext& call);

// Stops sharing, forgets every paired computer, drops every live link and empties both files; a
// failed step does not stop the later ones, and their texts are answered together. Null.
bridge::Answer reset_computer_pairings(const bridge::CallContext& call);

// Unless "localOnly", the other desktop is asked first to forget this one (over the link's pinned
// client, its token in the header); then the layout without it, the link removed, a capture toward
// it ended and its session closed. Null.
boost::asio::awaitable<bridge::Answer> unlink_computer(bridge::CallContext call);

}  // namespace korvanet::computers
