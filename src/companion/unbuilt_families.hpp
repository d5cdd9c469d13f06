// Least handlers for the message families whose services are not part of this build yet: second
// screen, camera and audio, computer links. Each answers what a desktop
// without that service answers, so no known type is refused as unsupported. They live beside the
// composition root only until their subsystems land: a subsystem that lands deletes its entries
// here and installs its own family in `build_dispatcher`.
#pragma once

#include "hub/dispatcher.hpp"

namespace korvanet::companion {

void install_unbuilt_families(server::Dispatcher& dispatcher);

}  // namespace korvanet::companion
