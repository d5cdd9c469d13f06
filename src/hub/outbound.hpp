// The per-device outbound task: the only writer of one device connection once the session has
// sent its first messages. It passes on the device broadcast messages that the delivery filter lets
// through (bursts of pointer messages collapsed), forwards fresh desktop audio from the device's
// binary route, tells a revoked device so and closes, and on the TLS listener renews the fast-lane
// offer every 1500 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/task_wake.hpp"
#include "common/broadcast.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "hub/delivery.hpp"
#include "hub/device_broadcast.hpp"
#include "net/ws/device_socket.hpp"

namespace korvanet::server {

// How the task ended.
enum class OutboundEnd {
  aborted,           // the session ended it
  lagged,            // the device fell more than 128 messages behind (shared or its own)
  broadcast_closed,  // the device broadcast closed
  route_closed,      // the device's binary route closed
  send_failed,       // a frame did not go out
  revoked,           // the device's token was revoked ("device.revoked" and a Close frame sent)
  failed,            // a poisoned lock (logged)
};

struct OutboundOptions {
  std::chrono::steady_clock::duration renewal_period = std::chrono::seconds(1500);
  // The desktop clock for audio staleness, in microseconds since 1970.
  std::function<std::uint64_t()> media_clock;
};

// The session's handle on its task: both run on the same executor.
struct OutboundControl {
  bool abort = false;
  std::optional<OutboundEnd> end;  // set when the task has returned
  std::shared_ptr<TaskWake> wake;  // wakes the task's wait
};

// The message to send and, when coalescing stopped at an unrelated message, that one to send next.
struct CoalescedText {
  EnvelopePtr message;
  EnvelopePtr held_back;  // may be null
};

// Collapses a burst of pointer messages for one destination to its newest member; takes only
// messages already queued and never waits. Errors are the delivery filter's poisoned-lock texts.
Result<CoalescedText> coalesce_pointer_messages(EnvelopePtr message, DeviceReceiver& device_rx,
                                                const AppState& app_state, const DeliveryTarget& device);

// {"fastLane":<offer>,"reliable":"wss-pinned","type":"transport.ready"} for a new fast-lane session
// of the device on the connection; the offer names the fast-lane port the server bound.
Result<std::string> secure_transport_ready_message(const AppState& app_state, const std::string& token,
                                                   const std::string& connection_id);

// One text frame on the connection; whether it went out.
boost::asio::awaitable<bool> send_text(DeviceSocket& socket, std::string text);

boost::asio::awaitable<OutboundEnd> device_outbound_task(
    AppState app_state, std::shared_ptr<DeviceSocket> socket, std::string token, std::string connection_id,
    DeviceReceiver device_rx, BroadcastReceiver<SharedBytes> binary_rx, BroadcastReceiver<std::string> revocation_rx,
    bool secure, std::shared_ptr<OutboundControl> control, OutboundOptions options = {});

}  // namespace korvanet::server
