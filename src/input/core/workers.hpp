// Handles of the input worker threads that the companion state holds. The threads are started
// once per process: start_trackpad_worker() is in trackpad_worker.hpp, start_gamepad_worker()
// (the controller's GamepadHandle) in gamepad.hpp.
#pragma once

#include "input/core/gamepad.hpp"
#include "input/core/trackpad_worker.hpp"
