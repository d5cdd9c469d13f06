#include "hub/device_status.hpp"

#include "common/time_text.hpp"
#include "hub/endpoint_record.hpp"
#include "hub/endpoints.hpp"
#include "net/http/route_failure.hpp"

namespace korvanet::server {

HttpReply device_status_route(const AppState& state, const RouteInput& input) {
  const std::string authority = request_authority(input.request.header("host"), 4177);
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
  nlohmann::json endpoints = nlohmann::json::array();
  for (const auto& e : connection_endpoints(ports)) endpoints.push_back(to_json_value(e));
  return HttpReply::json(200, {{"device", security::serialize_paired_device(device)},
                               {"endpoints", std::move(endpoints)},
                               {"ok", true},
                               {"trackpadUdp", authority_with_port(authority, ports.trackpad_udp)},
                               {"ws", "ws://" + authority + "/ws"}});
}

void add_device_status_route(RouteTable& table, const AppState& state, Listener) {
  table.add_route("GET", "/device/status", {.token = TokenRule::query_first, .blocking = true},
                  with_state(state, device_status_route));
}

}  // namespace korvanet::server
