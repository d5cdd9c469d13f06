// The receiving end of the encrypted fast lane (UDP, main port + 4): each datagram is verified
// against the fast-lane session table, answered, and routed to the trackpad queue, the virtual
// controller or the second-screen touch handler.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "security/fast_lane_datagram.hpp"

namespace korvanet::input {

// Datagrams are received into a buffer of this size; a longer one is dropped whole.
inline constexpr std::size_t kEncryptedInputBufferSize = 256;

// A verified datagram of a paired device: what to answer and what to route.
struct EncryptedInput {
  std::string token;
  security::FastLaneAck reply{};
  nlohmann::json message;
};

// Verifies one datagram and checks that its device is still paired; a device that is not has its
// fast-lane sessions dropped. None: nothing is answered. The error ends the listener (a poisoned
// "state lock" or "fast lane lock").
Result<std::optional<EncryptedInput>> accept_encrypted_datagram(const server::AppState& state,
                                                                std::span<const std::uint8_t> bytes);

// Routes the verified message by its "type"; failures are logged.
void route_encrypted_input(const server::AppState& state, const EncryptedInput& input);

// Binds `ip`:`port` and serves datagrams one at a time until the task is cancelled or the state
// can no longer be read; the bind error otherwise. A failed receive is logged and the next
// datagram is served.
boost::asio::awaitable<Status> handle_encrypted_input(server::AppState state, boost::asio::ip::address ip,
                                                      std::uint16_t port);

// The server start's task; a failure ends with one line on standard error.
boost::asio::awaitable<void> run_encrypted_trackpad_listener(server::AppState state, boost::asio::ip::address ip,
                                                             std::uint16_t port);

}  // namespace korvanet::input
