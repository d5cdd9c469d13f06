// Connection state of paired devices and the snapshot's device list. Every function here but the
// last takes the server state with "state lock" already held by the caller.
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

// Broadcasts the snapshot's device list as a devices patch through the state's gate, so a burst of
// connection changes sends the newest list once per quiet time (which grows with the sessions times
// the list's size) and the last change's list always goes out. Takes "state lock" itself (the
// caller must not hold it); a poisoned lock is logged and nothing is sent.
void broadcast_snapshot_devices(const AppState& state);

}  // namespace korvanet::server
