// Connection state of paired devices and the snapshot's device list. Every function here takes the
// server state with "state lock" already held by the caller.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/companion_state.hpp"
#include "security/device.hpp"

namespace korvanet::server {

// Stores the device's "isConnected"/"connectionType" derived from its connection counters (and,
// while connected, a new "lastSeenAt"); true when either of the first two changed, after which the
// snapshot list is rebuilt and the caller broadcasts the devices patch. False for an unknown token.
bool update_device_connection(ServerState& state, const std::string& token);

// Sets "lastSeenAt" to now; false (nothing changed) when no paired device has the token.
bool touch_device_last_seen(ServerState& state, const std::string& token);

// Rebuilds the snapshot's "devices" from the registry, in the registry's order.
void refresh_snapshot_devices(ServerState& state);

// {"type": "state.patch", "state": {"devices": [...]}}.
nlohmann::json devices_patch_message(const std::vector<security::Device>& devices);

}  // namespace korvanet::server
