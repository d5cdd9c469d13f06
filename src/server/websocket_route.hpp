// "/ws" on both listeners: the bearer checks before a device's connection is upgraded to a
// WebSocket, outside the local request gate.
//
// The request is judged from its head alone. A usable upgrade request carrying the token of a
// paired device is accepted (a linked computer only on the TLS listener) and its connection is
// handed to the device session once the upgrade has completed.
#pragma once

#include "hub/companion_state.hpp"
#include "net/http/connection_takeover.hpp"
#include "net/http/route_table.hpp"
#include "server/server_start.hpp"

namespace korvanet::server {

// The main listener's "/ws": logs its refusals and acceptances; refuses linked computers (403).
// `input` is what the table read: the query token first, else the Bearer value.
RouteOutcome websocket_upgrade(const AppState& state, const RouteInput& input);
// The TLS listener's "/ws": no log lines; linked computers are accepted.
RouteOutcome secure_websocket_upgrade(const AppState& state, const RouteInput& input);

// GET "/ws" with the handler of `listener`.
void add_websocket_route(RouteTable& table, const AppState& state, Listener listener);

}  // namespace korvanet::server
