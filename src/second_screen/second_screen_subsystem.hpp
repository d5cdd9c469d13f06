// The second screen put into the companion: the shared video sink over the binary routes, the
// touches of a device's session, its message families and its UI commands.
#pragma once

#include "bridge/command_bridge.hpp"
#include "hub/companion_state.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "hub/session_services.hpp"

namespace korvanet::second_screen {

// Installs the shared video sink over the state's binary routes, and the release of held touches
// at the subsystems' stop; before any device is served.
void install_second_screen(const server::AppState& state);

// The session services the hub asks: touches for a device's session.
void add_second_screen_services(server::SecondScreenSessionServices& services);

// The end of a session with its device's last cable, and a revoked device's held touch let go (in
// the hub's release order).
std::shared_ptr<const server::DeviceObserver> second_screen_release();

// "touch.input" (cable only; the dispatcher drops the others), "display.control", "display.status".
void install_second_screen_message_handlers(server::Dispatcher& dispatcher);

// `second_screen_status`, `stop_second_screen`, `configure_second_screen_mode`,
// `second_screen_start_mode` and `set_second_screen_start_mode`.
void add_second_screen_commands(bridge::CommandBodies& bodies);

}  // namespace korvanet::second_screen
