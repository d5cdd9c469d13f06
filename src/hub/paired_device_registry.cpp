#include "hub/paired_device_registry.hpp"

#include <algorithm>
#include <optional>

#include "common/diagnostics.hpp"
#include "hub/device_connections.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/core/input_release.hpp"
#include "platform/config_dir.hpp"
#include "security/fast_lane.hpp"
#include "security/paired_devices.hpp"

namespace korvanet::server {

Status change_paired_devices(const AppState& app, const std::function<bool(ServerState& state)>& change) {
  bool decided = false;
  bool changed = false;
  std::optional<std::string> unencodable;
  std::optional<std::string> failure;
  const auto write = [](const std::string& text) {
    return security::store_paired_devices_text(text, platform::config_dir());
  };
  auto saved = app.paired_devices_store->save(
      *app.state, write,
      [&](ServerState& s) -> Result<std::optional<StoreDraft>> {
        // The change is made once; a later round only builds the text of the live registry again.
        if (!decided) {
          decided = true;
          changed = change(s);
          if (changed) ++s.paired_devices_version;
        }
        unencodable.reset();
        if (!changed) return std::optional<StoreDraft>();
        auto text = security::paired_devices_text(s.paired_devices);
        if (!text) {
          unencodable = text.error();
          return std::optional<StoreDraft>();
        }
        return std::optional<StoreDraft>(StoreDraft{std::move(*text), s.paired_devices_version});
      },
      [](const ServerState& s) { return s.paired_devices_version; },
      [&](ServerState&, Status written) -> Status {
        if (unencodable) written = fail(*unencodable);
        if (!written) failure = written.error();
        return {};
      });
  if (failure) log_line("[sablecrest] unable to persist paired devices: " + *failure);
  return saved;
}

Status persist_paired_devices(const AppState& app) {
  return change_paired_devices(app, [](ServerState&) { return true; });
}

Result<bool> revoke_paired_device(const AppState& state, const std::string& device_id) {
  std::string token;
  std::vector<security::Device> devices;
  bool removed = false;
  auto changed = change_paired_devices(state, [&](ServerState& s) {
    auto it = std::find_if(s.paired_devices.begin(), s.paired_devices.end(), [&](const auto& entry) {
      return entry.second.id == device_id && entry.second.platform != security::kDesktopPlatform;
    });
    if (it == s.paired_devices.end()) return false;
    token = it->first;
    s.paired_devices.erase(it);
    s.connection_counts.erase(token);
    security::drop_replays_of_token(s.pairing_replay_cache, token);
    refresh_snapshot_devices(s);
    devices = s.snapshot.devices;
    removed = true;
    return true;
  });
  // Once removed the revocation goes on, even when "state lock" poisons after the write.
  if (!removed) return changed ? Result<bool>(false) : fail(changed.error());
  // The camera release of the token joins here with its subsystem; the revocation channel tells
  // every open session of the device.
  input::release_gamepad_owner(state.gamepad, token);
  input::release_remote_keys_of_device(state.keyboard, token);
  (void)set_trackpad_mode(state, token, false);
  (void)security::drop_fast_lane_sessions_of_device(*state.fast_lanes, token);
  state.revocation_broadcast.send(token);
  broadcast_message(state, devices_patch_message(devices));
  return true;
}

}  // namespace korvanet::server
