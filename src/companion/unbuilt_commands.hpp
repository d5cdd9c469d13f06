// Least bodies of the UI commands whose subsystems are not part of this build yet. Each answers
// what a desktop without that service answers. A subsystem that lands replaces its line in
// add_unbuilt_commands (or the checklist and installers in build_command_bodies) with its own body.
#pragma once

#include <string>

#include "bridge/command_bridge.hpp"
#include "common/result.hpp"
#include "hub/service_startup.hpp"

namespace korvanet::companion {

void add_unbuilt_commands(bridge::CommandBodies& bodies);

// The installers of a desktop that cannot install drivers or components yet.

}  // namespace korvanet::companion
