// The whole companion put together once: the server start's services with every subsystem's
// routes and listeners, and the device message handlers of every family. The process entry and
// the tests that need the full system use these; everything else wires its own parts.
#pragma once

#include "hub/server_start.hpp"

namespace korvanet::companion {

// The server's own services plus those of the subsystems above the server.
server::ServerServices companion_services();

// Installs the handler of every device message family into the dispatcher; call once before the
// server starts (a second call only reinstalls the same handlers).
void install_device_message_handlers();

}  // namespace korvanet::companion
