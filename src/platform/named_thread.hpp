// Named operating-system threads. The full name is kept for diagnostics; the OS name is cut to
// what the platform allows (15 bytes on Linux).
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace korvanet::platform {

// Starts `body` on a new thread called `name`; the error text when the thread cannot be created.
Result<std::thread> spawn_named_thread(std::string name, std::move_only_function<void()> body);

// Names the calling thread (for threads that a library creates, such as a pool's).
void name_current_thread(std::string name);

// The full name given to spawn_named_thread or name_current_thread, or "unnamed" elsewhere.
const std::string& current_thread_name();

}  // namespace korvanet::platform
