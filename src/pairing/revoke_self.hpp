// POST "/computer/revoke-self" on the secure listener: a linked computer asks this desktop to
// forget its pairing, presenting the bearer token this desktop issued to it.
#pragma once

#include "hub/companion_state.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"
#include "server/server_start.hpp"

namespace korvanet::server {

// POST "/computer/revoke-self" on the secure listener only, outside the gate.
void add_revoke_self_route(RouteTable& table, const AppState& state, Listener listener);

// 204 once the computer's pairing and everything it holds here are gone; 401 without a usable
// "Bearer " header; 403 when the token is not that of a paired device of platform "computer".
// A paired-device file that cannot be written is logged and the answer is still 204.
HttpReply revoke_self_route(const AppState& state, const HttpRequest& request);

}  // namespace korvanet::server
