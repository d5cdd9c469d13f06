// Handles of the input worker threads that the companion state holds. The trackpad and
// controller engines define the commands; the threads are started once per process.
#pragma once

#include <memory>

#include "common/queue.hpp"
#include "common/result.hpp"
#include "input/core/trackpad_worker.hpp"

namespace korvanet::input {

struct GamepadCommand {};

struct GamepadHandle {
  QueueSender<GamepadCommand> commands;
};

// Start "korvanet-gamepad"; the error when the thread cannot be created. The trackpad worker's
// start_trackpad_worker() is in trackpad_worker.hpp.
Result<GamepadHandle> start_gamepad_worker();

}  // namespace korvanet::input
