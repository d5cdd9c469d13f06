// The whole companion put together once: the server start's services with every subsystem's
// routes and listeners, and the device message handlers of every family. The process entry and
// the tests that need the full system use these; everything else wires its own parts.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "bridge/command_bridge.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "server/server_start.hpp"
#include "server/service_startup.hpp"

namespace korvanet::companion {

// The server's own subsystems: the routes of pairing, discovery, device status, assets and "/ws"
// on both listeners, "/computer/revoke-self", LAN discovery, mDNS and the media tick; stand-ins for
// the trackpad and fast-lane UDP listeners (they bind their sockets and drop every datagram).
server::ServerServices server_services();

// The server's own services plus those of the subsystems above the server.
server::ServerServices companion_services();

// A dispatcher with the handlers of every device message family (the least answers of the families
// not built yet first, so a built family replaces them); put it into the state before serving.
std::shared_ptr<const server::Dispatcher> build_dispatcher();

// The hub's extensions with every subsystem's device observers (in release order), snapshot parts
// and session services.
std::shared_ptr<server::HubExtensions> build_hub_extensions();

// Puts the dispatcher and the extensions into the state, installs the subsystems that keep objects
// and workers in `AppState::subsystems` (the clipboard bridge, the OBS client) and writes the
// snapshot's starting parts; call once, before serving. A bridge that cannot start or a poisoned
// lock is the error.
Status install_companion(server::AppState& state);

// The body of every UI command: the bridge's own, then those of the other subsystems. `start_companion_services` starts
// companion_services() on `io`, listening on `listen_address`.
bridge::CommandBodies build_command_bodies(boost::asio::io_context& io,
                                           std::string listen_address = server::kDesktopListenAddress);

}  // namespace korvanet::companion
