#include "companion/unbuilt_commands.hpp"

namespace korvanet::companion {

// Every command's subsystem has its own body now; a command that lands unbuilt gets its least
// body here until its subsystem does.
void add_unbuilt_commands(bridge::CommandBodies&) {}

}  // namespace korvanet::companion
