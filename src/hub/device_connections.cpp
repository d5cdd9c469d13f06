#include "hub/device_connections.hpp"

#include "common/diagnostics.hpp"
#include "common/time_text.hpp"

namespace korvanet::server {

bool update_device_connection(ServerState& state, const std::string& token) {
  ConnectionCounts counts;
  if (auto it = state.connection_counts.find(token); it != state.connection_counts.end()) counts = it->second;
  const bool connected = counts.network > 0 || counts.cable > 0;
  std::optional<std::string> type;
  if (counts.network > 0 && counts.cable > 0) {
    type = "both";
  } else if (counts.network > 0) {
    type = "network";
  } else if (counts.cable > 0) {
    type = "cable";
  }

  auto device = state.paired_devices.find(token);
  if (device == state.paired_devices.end()) return false;
  const std::optional<bool> was_connected = device->second.is_connected;
  const std::optional<std::string> previous_type = device->second.connection_type;
  device->second.is_connected = connected;
  device->second.connection_type = type;
  if (connected) device->second.last_seen_at = utc_timestamp_after(0);
  if (was_connected == std::optional<bool>(connected) && previous_type == type) return false;
  refresh_snapshot_devices(state);
  return true;
}

bool touch_device_last_seen(ServerState& state, const std::string& token) {
  auto device = state.paired_devices.find(token);
  if (device == state.paired_devices.end()) return false;
  device->second.last_seen_at = utc_timestamp_after(0);
  return true;
}

void refresh_snapshot_devices(ServerState& state) {
  state.snapshot.devices.clear();
  state.snapshot.devices.reserve(state.paired_devices.size());
  for (const auto& [token, device] : state.paired_devices) state.snapshot.devices.push_back(device);
}

nlohmann::json devices_patch_message(const std::vector<security::Device>& devices) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : devices) list.push_back(security::serialize_paired_device(d));
  return {{"type", "state.patch"}, {"state", {{"devices", std::move(list)}}}};
}

void broadcast_snapshot_devices(const AppState& state) {
  state.devices_patch_gate->request([app = clone_app_state(state)] {
    auto devices = app.state->with([](ServerState& s) { return s.snapshot.devices; });
    if (!devices) {
      log_line(devices.error());
      return std::uint64_t{0};
    }
    auto envelope = make_envelope(devices_patch_message(*devices));
    const std::uint64_t size = envelope.text.size();
    return size * app.device_broadcast.send(std::move(envelope));
  });
}

}  // namespace korvanet::server
