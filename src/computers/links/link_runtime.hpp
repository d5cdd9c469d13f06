// The runtime's own operations: the device broadcast it delivers through, one message to one
// linked computer connected inbound, the last known displays of any linked computer, and the
// capture fallback channel. Also the least forms of what received input and cursor sharing need
// (input is checked and dropped; nothing is held, so nothing is released).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/broadcast.hpp"
#include "common/result.hpp"
#include "computers/links/handles.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::computers {

Status set_computer_broadcaster(const ComputerLinkRuntime& runtime, server::DeviceBroadcast sender);

// The device broadcast to the runtime and a copy of the runtime into the server's "computer
// control" slot. Called once before the server starts.
Status install_computer_control(const server::AppState& state, const ComputerLinkRuntime& runtime);

// Sets "targetToken" and sends the compact text on the device broadcast; false before the
// broadcast is installed, with a poisoned slot, or when no device session listens.
bool send_to_device_token(const ComputerLinkRuntime& runtime, const std::string& device_token, nlohmann::json message);

// The same for an envelope whose text already carries its "targetToken" (the event hand-over
// writes it once); false as above.
bool send_envelope_to_device_token(const ComputerLinkRuntime& runtime, server::Envelope envelope);

// Inbound first, then a connected session's reported displays, then a relay route; none when no
// way knows the computer (or a map lock is poisoned).
std::optional<DisplayTopology> linked_computer_topology(const ComputerLinkRuntime& runtime, std::string_view id);

// Control hand-over: one linked computer at a time drives this desktop. Control, its cool-down and
// take-back belong to the neighbour whose connection delivers the input (`neighbour`), whatever
// source the input claims; `source_id` is where the takeover message goes. A displaced neighbour
// cools down for 2 s on the monotonic clock, and after a take-back of local control input through
// any neighbour waits 2 s; what arrives meanwhile is dropped. The forms with `now` take the
// clock's reading.
inline constexpr std::chrono::seconds kTakeoverCooldown{2};
// Refused input is logged once, then as a count at most this often per neighbour and kind.
inline constexpr std::chrono::seconds kInputDropLogInterval{1};

// The control decision alone: true when the event may be applied (its neighbour then controls).
Result<bool> apply_linked_computer_input(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                         const std::string& source_id, const std::string& held_key,
                                         std::chrono::steady_clock::time_point now);
// The control check, then the event performed and held under `held_key`; a dropped event succeeds,
// and so does one a full queue refuses (logged here, not by the caller). Control lost before the
// event was recorded releases what it pressed.
Status apply_remote_computer_input(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                   const std::string& source_id, const std::string& held_key,
                                   const nlohmann::json& event, std::chrono::steady_clock::time_point now);
Status apply_remote_computer_input(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                   const std::string& source_id, const std::string& held_key,
                                   const nlohmann::json& event);
// The line for a refusal of `neighbour`'s input (the error text of its kind): the first one, then
// at most one each interval, which gives how many came since the last. Without `now`, the
// runtime's clock.
void log_input_refusal(const ComputerLinkRuntime& runtime, InputRefusal kind, const std::string& neighbour,
                       const std::string& error, std::chrono::steady_clock::time_point now);
void log_input_refusal(const ComputerLinkRuntime& runtime, InputRefusal kind, const std::string& neighbour,
                       const std::string& error);
// Releases what the source holds on this desktop; nothing without the runtime's input.
void release_held_remote_input(const ComputerLinkRuntime& runtime, const std::string& held_key);
// Ends control without a cool-down when it is that neighbour's, or its input's latest source.
Status release_remote_control(const ComputerLinkRuntime& runtime, const std::string& computer_id);
// A "computer.control.release" naming `computer_id` that came through `neighbour`: ends control
// without a cool-down only when that neighbour's connection holds it and the id is the neighbour's
// own or its input's latest source. A release through another neighbour changes nothing.
Status release_remote_control_from(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                   const std::string& computer_id);
// Ends control without a cool-down when it is `via`'s for input it claimed to relay from `target`
// (the route from `via` to `target` has gone).
Status release_routed_control(const ComputerLinkRuntime& runtime, const std::string& via, const std::string& target);
// The end of the outbound session to `id`, however it ended (an aborted one too): what that
// computer holds on this desktop and its control are released, it is signalled lost, the routes
// through it are dropped and the neighbours hear the new peer list.
void release_ended_session(const ComputerLinkRuntime& runtime, const std::string& id);
// For every local event while sharing is on: true when a linked computer had control and the
// local user has taken it back (the takeover goes to every reachable computer).
Result<bool> take_back_local_control(const ComputerLinkRuntime& runtime,
                                     const std::function<std::chrono::steady_clock::time_point()>& clock);
Result<bool> take_back_local_control(const ComputerLinkRuntime& runtime, std::chrono::steady_clock::time_point now);
// Forgets every live link (sessions aborted, their held input released) and ends local capture.
Status reset_computer_link_runtime(const ComputerLinkRuntime& runtime);
// The capture fallback channel: an empty item ends any local capture, an id asks whether that
// computer is still reachable. A send without a receiver is ignored.
void request_capture_release(const ComputerLinkRuntime& runtime);
void signal_computer_lost(const ComputerLinkRuntime& runtime, const std::string& computer_id);
Result<BroadcastReceiver<CaptureFallbackItem>> subscribe_capture_fallback(const ComputerLinkRuntime& runtime);

}  // namespace korvanet::computers
