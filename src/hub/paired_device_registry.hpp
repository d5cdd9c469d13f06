// The paired-device registry as the server state holds it: storing it in the configuration
// directory through its writer and revoking a device from the desktop UI.
#pragma once

#include <functional>
#include <string>

#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::server {

// What one change of the registry came to: whether `change` changed it, and for a change whether
// the file was written (its error text otherwise, already logged).
struct RegistrySave {
  bool changed = false;
  Status stored;
  bool unsaved() const { return changed && !stored; }
};

// One change of the registry, from a thread that may block: `change(state)` runs once under "state
// lock" and says whether the registry changed; if so it is written to "paired-devices.json" with
// "state lock" released ("paired device store lock" keeps the saves in order). A failed write is
// logged ("[sablecrest] unable to persist paired devices: ...") and, when `drop_unsaved` is given,
// it runs under "state lock" to take the change back out of memory; otherwise the change stands.
// The error is only that of a poisoned lock: `change` has then not run or its change stands unsaved.
Result<RegistrySave> change_paired_devices(const AppState& app, const std::function<bool(ServerState& state)>& change,
                                           const std::function<void(ServerState& state)>& drop_unsaved = {});

// The live registry stored as it is, as change_paired_devices does.
Result<RegistrySave> persist_paired_devices(const AppState& app);

// Removes the first device of that id (never one of platform "desktop"), saves, tells its sessions
// through the revocation channel and broadcasts the device list. False when no entry was removed;
// the error only for a poisoned lock. From a thread that may block.
Result<bool> revoke_paired_device(const AppState& state, const std::string& device_id);

}  // namespace korvanet::server
