// GET "/device/status": a paired device's own record, how to reach the desktop under the host name
// it used, and the desktop's endpoints. A successful call counts as the device being seen.
#pragma once

#include "hub/companion_state.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"
#include "server/server_start.hpp"

namespace korvanet::server {

// GET "/device/status" on both listeners, behind the gate; the token is read query first.
void add_device_status_route(RouteTable& table, const AppState& state, Listener listener);

// `input.token` is the token the route table chose (query "token" first, then "Bearer "); none
// or one no paired device has: 401 with an empty body.
HttpReply device_status_route(const AppState& state, const RouteInput& input);

}  // namespace korvanet::server
