// The plain trackpad datagram listener on UDP port N + 1: one task for the whole process. A
// datagram whose token belongs to a paired device is answered with "SBTA" and then applied as the
// same message over the WebSocket would be; everything else is dropped without a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "input/trackpad_datagram.hpp"
#include "input/trackpad_event.hpp"

namespace korvanet::input {

// The largest datagram served; a longer one is dropped whole, never applied in part.
inline constexpr std::size_t kTrackpadDatagramBuffer = 2048;
// A run of receive failures this long ends the listener instead of letting it spin.
inline constexpr int kTrackpadMaxConsecutiveReceiveFailures = 64;

// Decodes the datagram and looks its token up among the paired devices ("state lock" held for the
// look-up only). None for a datagram to drop; an error only for a poisoned "state lock".
Result<std::optional<DecodedTrackpadDatagram>> accept_trackpad_datagram(const server::AppState& state,
                                                                        std::span<const std::uint8_t> bytes);

// Applies an accepted datagram's message: a mode switch, or activity plus one event queued to
// `trackpad` (looked up once per listener, not per datagram). A refused event is written as
// "[sablecrest] trackpad UDP event failed: <text>".
void apply_trackpad_datagram(const server::AppState& state, const TrackpadSender& trackpad,
                             const DecodedTrackpadDatagram& datagram);

// Binds `address` ("ip:port") and serves datagrams one after another until a bind error, a
// poisoned "state lock" or a lasting receive failure; success when the task is cancelled.
boost::asio::awaitable<Status> handle_trackpad_datagram(server::AppState state, std::string address);

// The listener task: handle_trackpad_datagram, and "[sablecrest] trackpad UDP listener failed: "
// with the error when it ends with one.
boost::asio::awaitable<void> run_trackpad_udp_listener(server::AppState state, std::string address);

}  // namespace korvanet::input
