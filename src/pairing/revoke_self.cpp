#include "pairing/revoke_self.hpp"

#include "hub/device_connections.hpp"
#include "hub/extensions.hpp"
#include "hub/paired_device_registry.hpp"
#include "net/http/route_failure.hpp"
#include "net/http/route_table.hpp"
#include "security/fast_lane.hpp"
#include "security/pairing_confirmation.hpp"

namespace korvanet::server {

namespace {
constexpr std::string_view kComputerPlatform = "computer";
}

HttpReply revoke_self_route(const AppState& state, const HttpRequest& request) {
  const auto token = bearer_value(request);
  if (!token) return HttpReply::empty(401);

  std::vector<security::Device> devices;
  std::optional<HttpReply> refused;
  bool removed = false;
  auto changed = change_paired_devices(state, [&](ServerState& s) {
    auto it = s.paired_devices.find(*token);
    if (it == s.paired_devices.end() || it->second.platform != kComputerPlatform) {
      refused = HttpReply::empty(403);
      return false;
    }
    s.paired_devices.erase(it);
    s.connection_counts.erase(*token);
    security::drop_replays_of_token(s.pairing_replay_cache, *token);
    refresh_snapshot_devices(s);
    devices = s.snapshot.devices;
    removed = true;
    return true;
  });
  if (refused) return std::move(*refused);
  if (!removed) return poisoned_lock_reply(changed.error());

  // Each release takes its own locks, one after the other; none fails the route.
  notify_revoked(state, *token);
  (void)security::drop_fast_lane_sessions_of_device(*state.fast_lanes, *token);
  state.revocation_broadcast.send(*token);
  broadcast_message(state, devices_patch_message(devices));
  return HttpReply::empty(204);
}

void add_revoke_self_route(RouteTable& table, const AppState& state, Listener listener) {
  if (listener != Listener::secure) return;
  table.add_route("POST", "/computer/revoke-self", {.blocking = true, .local_only = false},
                  [state](const RouteInput& input) { return revoke_self_route(state, input.request); });
}

}  // namespace korvanet::server
