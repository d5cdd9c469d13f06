// Least snapshot parts of the subsystems not built yet: OBS. Each writes the starting value a
// strict reader expects, so the snapshot reads whole before those subsystems land; a subsystem
// that lands deletes its entry here and adds its own part in `build_hub_extensions`.
#pragma once

#include "hub/extensions.hpp"

namespace korvanet::companion {

void add_unbuilt_snapshot_parts(server::HubExtensions& extensions);

}  // namespace korvanet::companion
