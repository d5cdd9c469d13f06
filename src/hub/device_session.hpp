// The life of one WebSocket connection of a paired device on "/ws" (either listener): it registers
// the connection, sends the first messages itself (the snapshot; on the TLS listener the fast-lane
// offer; what the session hooks send after it), hands writing to the device's outbound task and from then
// on only reads: texts go to the device message dispatcher, binary messages are camera and
// microphone media packets. When the connection ends it releases what the device held.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hub/companion_state.hpp"
#include "hub/outbound.hpp"
#include "net/ws/device_socket.hpp"

namespace korvanet::server {

// A binary message longer than a header and 12 MiB of payload is dropped unread.
inline constexpr std::size_t kMaxDeviceBinaryMessage = 24 + 12 * 1024 * 1024;
// At most this many pointer messages are superseded in one look-ahead.
inline constexpr int kPointerCoalescingLimit = 128;

// Ends when the connection ends; every release has run by then. `peer_address`: the remote IP
// address text, which a linked computer's hello is checked against.
boost::asio::awaitable<void> device_session(std::shared_ptr<DeviceSocket> socket, AppState state, std::string token,
                                            bool secure, OutboundOptions outbound_options = {},
                                            std::string peer_address = {});

// Pointer coalescing of the reader: while `current` is a pointer message, replaces it by the next
// already arrived message that goes to the same destination (at most 128 times); the first other
// item that has arrived is returned as the one to handle next.
std::optional<IncomingFrame> coalesce_incoming_pointers(IncomingFrame& current, DeviceSocket& socket);

}  // namespace korvanet::server
