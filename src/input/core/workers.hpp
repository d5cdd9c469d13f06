// Handles of the input worker threads that the companion state holds. The trackpad and
// controller engines define the commands; the threads are started once per process.
#pragma once

#include <memory>

#include "common/queue.hpp"
#include "common/result.hpp"

namespace korvanet::input {

struct TrackpadCommand {};
struct GamepadCommand {};

using TrackpadSender = QueueSender<TrackpadCommand>;

struct GamepadHandle {
  QueueSender<GamepadCommand> commands;
};

// Start "korvanet-trackpad" and "korvanet-gamepad"; the error when the thread cannot be created.
Result<TrackpadSender> start_trackpad_worker();
Result<GamepadHandle> start_gamepad_worker();

}  // namespace korvanet::input
