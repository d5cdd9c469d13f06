// The OBS subsystem as the composition root installs it: the client's handle, registered in the
// companion's subsystems before the server starts.
#pragma once

#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::obs {

// Registers `ObsClient` (also as an owned worker, stopped and joined with the others). The client
// starts with the server (`start_obs_client`).
Status install_obs(const server::AppState& state);

}  // namespace korvanet::obs
