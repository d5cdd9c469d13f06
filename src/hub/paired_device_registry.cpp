#include "hub/paired_device_registry.hpp"

#include "common/diagnostics.hpp"
#include "input/core/input_release.hpp"
#include "platform/config_dir.hpp"
#include "security/fast_lane.hpp"
#include "security/paired_devices.hpp"
#include "hub/device_connections.hpp"
#include "hub/trackpad_activity.hpp"

namespace korvanet::server {

Status save_paired_devices(const ServerState& state) {
  return security::save_paired_devices_file(state.paired_devices, platform::config_dir());
}

void persist_paired_devices(const ServerState& state) {
  if (auto saved = save_paired_devices(state); !saved) {
    log_line("[sablecrest] unable to persist paired devices: " + saved.error());
  }
}

Result<bool> revoke_paired_device(const AppState& state, const std::string& device_id) {
  std::string token;
  std::vector<security::Device> devices;
  {
    auto guard = state.state->lock();
    if (!guard) return fail(guard.error());
    ServerState& s = **guard;
    auto it = std::find_if(s.paired_devices.begin(), s.paired_devices.end(), [&](const auto& entry) {
      return entry.second.id == device_id && entry.second.platform != security::kDesktopPlatform;
    });
    if (it == s.paired_devices.end()) return false;
    token = it->first;
    s.paired_devices.erase(it);
    s.connection_counts.erase(token);
    security::drop_replays_of_token(s.pairing_replay_cache, token);
    refresh_snapshot_devices(s);
    persist_paired_devices(s);
    devices = s.snapshot.devices;
  }
  // The camera release of the token joins here with its subsystem; the revocation channel tells
  // every open session of the device.
  input::release_gamepad_owner(state.gamepad, token);
  input::release_remote_keys_of_device(token);
  (void)set_trackpad_mode(state, token, false);
  (void)security::drop_fast_lane_sessions_of_device(*state.fast_lanes, token);
  state.revocation_broadcast.send(token);
  broadcast_message(state, devices_patch_message(devices));
  return true;
}

}  // namespace korvanet::server
