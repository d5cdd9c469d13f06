// The input worker threads that the companion state owns: TrackpadWorker (trackpad_worker.hpp),
// GamepadWorker (gamepad.hpp); the remote keyboard and system-gesture workers have their own
// headers.
#pragma once

#include "input/core/gamepad.hpp"
#include "input/core/trackpad_worker.hpp"
