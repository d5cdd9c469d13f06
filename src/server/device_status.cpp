#include "server/device_status.hpp"

#include "common/time_text.hpp"
#include "hub/endpoint_record.hpp"
#include "hub/endpoints.hpp"
#include "net/http/route_failure.hpp"

namespace korvanet::server {

HttpReply device_status_route(const AppState& state, const RouteInput& input) {
  if (!input.token) return HttpReply::empty(401);
  security::Device device;
  {
    auto guard = state.state->lock();
    if (!guard) return poisoned_lock_reply(guard.error());
    auto it = (*guard)->paired_devices.find(*input.token);
    if (it == (*guard)->paired_devices.end()) return HttpReply::empty(401);
    // Seen, but not worth a devices patch: the list reaches devices with the next rebuild.
    it->second.last_seen_at = utc_timestamp_after(0);
    device = it->second;
  }
  const BoundPorts ports = state.bound_ports->get();
  const auto endpoints = state.endpoints->get(state.transport_identity.certificate_sha256(), ports);
  const std::string authority = request_authority(input.request.header("host"), 4177, endpoints->primary_address);
  return HttpReply::json(200, {{"device", security::serialize_paired_device(device)},
                               {"endpoints", endpoints->json},
                               {"ok", true},
                               {"trackpadUdp", authority_with_port(authority, ports.trackpad_udp)},
                               {"ws", "ws://" + authority + "/ws"}});
}

void add_device_status_route(RouteTable& table, const AppState& state, Listener) {
  // Memory only (the registry and the cached endpoints): answered on the I/O thread.
  table.add_route("GET", "/device/status", {.token = TokenRule::query_first}, with_state(state, device_status_route));
}

}  // namespace korvanet::server
