// The OBS subsystem as the composition root installs it: the client's handle, registered in the
// companion's subsystems before the server starts.
#pragma once

#include <memory>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "obs/obs_commands.hpp"

namespace korvanet::obs {

// Registers `ObsClient` (also as an owned worker, stopped and joined with the others) and its
// command slot. The client starts with the server (`start_obs_client`).
Status install_obs(const server::AppState& state);

// Where OBS deck actions and new OBS settings are queued (the `obs_command_sender` slot); the
// client fills it once when it starts. Without the OBS subsystem, an empty slot that refuses every
// command as OBS not running.
std::shared_ptr<ObsCommandSlot> obs_command_slot(const server::AppState& state);

}  // namespace korvanet::obs
