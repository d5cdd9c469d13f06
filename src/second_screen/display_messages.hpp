// The second screen's device messages ("display.control", "display.status"), every form of "display.status", the
// session list of the desktop UI and its commands, and the end of a session with its device's last cable.
//
// Second Screen runs over a USB cable only: a "display.control" from the network is refused with
// `usb_required`. Starts and stops run on the blocking pool, so no I/O thread waits for a monitor.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/command_bridge.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "second_screen/session_records.hpp"

namespace korvanet::second_screen {

// One entry per session, in list order: sessionId, deviceId, deviceName, platform, state. The
// error when "state lock" is poisoned.
Result<nlohmann::ordered_json> collect_second_screen_statuses(const server::AppState& state);
// {"type":"display.status","desktopOnly":true,"active","sessions","maxDisplays":2,"usbOnly":true}
void broadcast_display_status(const server::AppState& state);

// Blocking: stops the session, tells its device and the desktop peers; true when one stopped.
bool stop_second_screen_for_device(const server::AppState& state, const std::string& key);
// Blocking: changes the session's mode, tells its device and the desktop peers.
Result<SecondScreenStatus> apply_second_screen_mode(const server::AppState& state, const std::string& key,
                                                    const std::string& mode);

// The origin of a "position" message for a session of the given logical size.
std::pair<std::int32_t, std::int32_t> display_position(const nlohmann::json& message, std::uint32_t logical_width,
                                                       std::uint32_t logical_height);
// The start request of a "display.control" start, with the orientation rule applied.
DisplayStartRequest display_control_start_request(const nlohmann::json& message);

void install_display_message_handlers(server::Dispatcher& dispatcher);

// Ends a session whose device's last cable ended, on the blocking pool; then "usb_disconnected"
// to the device and the status broadcast. A revoked device's session stays listed, but the button
// its touch holds goes up.
std::shared_ptr<const server::DeviceObserver> second_screen_cable_release();

// `second_screen_status`, `stop_second_screen` and `configure_second_screen_mode`.
void add_display_commands(bridge::CommandBodies& bodies);

}  // namespace korvanet::second_screen
