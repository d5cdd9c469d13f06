// One cable session per cable connection, on either path: the device's first "client.hello"
// within 6 s, its token checked (or the device paired over the cable while the desktop's pairing
// window is open), then the traffic loop that carries the device's messages and media to the
// desktop and the device broadcast, its binary route and keepalives to the device, until the
// cable or the device goes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cable/channel.hpp"
#include "hub/companion_state.hpp"
#include "pairing/usb_pairing.hpp"

namespace korvanet::cable {

// The session's fixed times, apart so that tests can shorten them.
struct CableSessionOptions {
  std::chrono::milliseconds hello_limit{6000};
  std::chrono::milliseconds pairing_limit{60000};
  std::chrono::milliseconds pairing_poll{400};  // quiet time before the pairing phase tries again
  std::chrono::milliseconds tick{2000};         // keepalives, in the pairing phase and the loop
  std::chrono::milliseconds heartbeat_silence{10000};
  std::chrono::milliseconds transport_ready_renewal{1500 * 1000};
  // The desktop clock for audio staleness, in microseconds since 1970; the wall clock when empty.
  std::function<std::uint64_t()> media_clock;
  // KORVANET_USB_INPUT_DIAGNOSTICS == "1" when not given.
  std::optional<bool> input_diagnostics;
};

// The two channels of one cable as its transport makes them: the inbound one takes only short
// frames until the session has accepted the device.
struct CableChannels {
  PayloadSender inbound_sender;
  PayloadReceiver inbound_receiver;
  PayloadSender outbound_sender;
  PayloadReceiver outbound_receiver;
};
CableChannels make_cable_channels(std::size_t outbound_capacity);

// Returns when the session is over, having undone what it registered; it drops both channel ends,
// which ends the frame reader and writer. Cancelled, it ends the same way. Call it on an executor
// of the runtime (the pairing calls run on its blocking pool).
boost::asio::awaitable<void> run_cable_session(server::AppState state, PayloadReceiver inbound, PayloadSender outbound,
                                               std::string platform, CableSessionOptions options = {});

// The pairing phase: a keepalive at once and every tick, the device's payloads dropped, and a
// pairing attempt after every quiet `pairing_poll`; nothing when the cable ends, a send fails or
// `limit` passes.
boost::asio::awaitable<std::optional<server::UsbPairingOutcome>> wait_for_usb_pairing(
    const server::AppState& state, PayloadReceiver& inbound, PayloadSender& outbound, const std::string& device_name,
    const std::string& platform, std::chrono::steady_clock::time_point limit, const CableSessionOptions& options);

// Input counts by the "event" of "trackpad.event": move, click, scroll, button, contact.
using UsbInputCounts = std::array<std::uint64_t, 5>;
// The count's index, or none for other events.
std::optional<std::size_t> usb_input_count_index(std::string_view event);

// {"type":"asset.response",...} for the asset id: its bytes in Base64, "error":"not_found" when it
// is not stored, "error":"too_large" when the answer would not fit in one frame.
std::string asset_response_text(const server::AppState& state, const std::string& asset_id);

}  // namespace korvanet::cable
