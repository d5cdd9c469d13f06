#include "hub/paired_device_registry.hpp"

#include <algorithm>
#include <optional>

#include "common/diagnostics.hpp"
#include "hub/device_connections.hpp"
#include "hub/extensions.hpp"
#include "platform/config_dir.hpp"
#include "security/fast_lane.hpp"
#include "security/paired_devices.hpp"

namespace korvanet::server {

Result<RegistrySave> change_paired_devices(const AppState& app, const std::function<bool(ServerState& state)>& change,
                                           const std::function<void(ServerState& state)>& drop_unsaved) {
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
      [&](ServerState& s, Status written) -> Status {
        if (unencodable) written = fail(*unencodable);
        if (!written && changed) {
          failure = written.error();
          if (drop_unsaved) {
            // The file never got this change, so memory goes back to what it holds.
            drop_unsaved(s);
            ++s.paired_devices_version;
          }
        }
        return {};
      });
  if (failure) log_line("[sablecrest] unable to persist paired devices: " + *failure);
  if (!saved) return fail(saved.error());
  RegistrySave result{changed, {}};
  if (failure) result.stored = fail(*failure);
  return result;
}

Result<RegistrySave> persist_paired_devices(const AppState& app) {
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
  // The device observers release first; the revocation channel tells every open session of the
  // device.
  notify_revoked(state, token);
  (void)security::drop_fast_lane_sessions_of_device(*state.fast_lanes, token);
  state.revocation_broadcast.send(token);
  broadcast_message(state, devices_patch_message(devices));
  return true;
}

}  // namespace korvanet::server
