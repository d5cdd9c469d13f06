// The paired-device registry as the server state holds it: saving it to the configuration
// directory and revoking a device from the desktop UI.
#pragma once

#include <string>

#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::server {

// Writes "paired-devices.json" of the configuration directory; the caller holds "state lock", so
// writes never interleave. Errors: "configuration directory unavailable", "invalid paired-device
// path", or the text of the failed directory creation, encoding or write.
Status save_paired_devices(const ServerState& state);

// save_paired_devices whose failure is only reported on standard error; the change stands.
void persist_paired_devices(const ServerState& state);

// Removes the first device of that id (never one of platform "desktop"), saves, tells its sessions
// through the revocation channel and broadcasts the device list. False when no entry was removed;
// the error only for a poisoned "state lock".
Result<bool> revoke_paired_device(const AppState& state, const std::string& device_id);

}  // namespace korvanet::server
