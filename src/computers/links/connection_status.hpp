// The page's question which linked computers can be reached now, answered from the runtime
// registered under "connections".
#pragma once

#include "bridge/command_bridge.hpp"

namespace korvanet::computers {

// {"<computer id>": reachable, ...} in id order, or the runtime's missing-state or poisoned-lock text.
bridge::Answer computer_connection_status(const bridge::CallContext& call);

}  // namespace korvanet::computers
