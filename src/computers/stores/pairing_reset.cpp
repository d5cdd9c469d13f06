#include "computers/stores/pairing_reset.hpp"

#include <optional>
#include <string>
#include <vector>

#include "computers/stores/store_files.hpp"
#include "hub/device_connections.hpp"
#include "hub/extensions.hpp"
#include "platform/config_dir.hpp"
#include "security/fast_lane.hpp"
#include "security/paired_devices.hpp"
#include "security/pairing_confirmation.hpp"

namespace korvanet::computers {

namespace {

// Whether "paired-devices.json" may be rewritten: missing or readable as the stored list.
Status check_stored_registry(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return fail("configuration directory unavailable");
  auto bytes = read_store_file(*dir / security::kPairedDevicesFile);
  if (!bytes) return fail(bytes.error());
  if (*bytes && !security::parse_paired_devices(**bytes)) return fail(kPairedRegistryUnreadable);
  return {};
}

}  // namespace

Status reset_computer_pairing_state(const server::CompanionState& companion) {
  const server::AppState& app = companion.app;
  const auto dir = platform::config_dir();
  bool removed_once = false;
  Status registry;
  std::vector<std::string> removed;
  std::vector<security::Device> devices;
  const auto write = [&](const std::string& text) { return security::store_paired_devices_text(text, dir); };
  auto saved = app.paired_devices_store->save(
      *app.state, write,
      [&](server::ServerState& s) -> Result<std::optional<server::StoreDraft>> {
        // The removal is made once; a later round (the registry moved during the write) only builds
        // the text of the live registry again.
        if (!removed_once) {
          removed_once = true;
          registry = check_stored_registry(dir);
          removed = security::computer_device_tokens(s.paired_devices);
          for (const auto& token : removed) {
            s.paired_devices.erase(token);
            s.connection_counts.erase(token);
            security::drop_replays_of_token(s.pairing_replay_cache, token);
          }
          s.pending_pairing.reset();
          server::refresh_snapshot_devices(s);
          ++s.paired_devices_version;
        }
        devices = s.snapshot.devices;
        if (!registry) return std::optional<server::StoreDraft>();
        auto text = security::paired_devices_text(s.paired_devices);
        if (!text) return fail(text.error());
        return std::optional<server::StoreDraft>(server::StoreDraft{std::move(*text), s.paired_devices_version});
      },
      [](const server::ServerState& s) { return s.paired_devices_version; },
      [&](server::ServerState& s, Status written) -> Status {
        devices = s.snapshot.devices;
        return written;
      });
  if (!removed_once) return saved;
  // With "state lock" released: what the computers still hold, then the announcements.
  for (const auto& token : removed) {
    server::notify_revoked(app, token);
    (void)security::drop_fast_lane_sessions_of_device(*app.fast_lanes, token);
    app.revocation_broadcast.send(token);
  }
  server::broadcast_message(app, server::devices_patch_message(devices));
  if (!registry) return registry;
  return saved;
}

}  // namespace korvanet::computers
