// Limits the operating system sets on this process.
#pragma once

#include <cstdint>

namespace korvanet::platform {

// Raises the number of files (sockets included) the process may hold open to the most the system
// allows it, where it may, and returns the number now in force. A platform without such a limit
// answers a large number.
std::uint64_t raise_open_file_limit();

}  // namespace korvanet::platform
