// What the input services take back when a device goes away, as device observers for the hub:
// the virtual controller it owns, the remote-keyboard keys it holds down and its trackpad mode.
#pragma once

#include <memory>

#include "hub/extensions.hpp"

namespace korvanet::input {

// Gives the controller up at a session's end, at the last cable's end and on revocation.
std::shared_ptr<const server::DeviceObserver> gamepad_release();
// Releases the device's held keys when it has no connection left and on revocation.
std::shared_ptr<const server::DeviceObserver> remote_keyboard_release();
// Leaves trackpad mode at a session's end, at the last cable's end (a failure is logged) and on
// revocation (its outcome is not examined).
std::shared_ptr<const server::DeviceObserver> trackpad_mode_release();

}  // namespace korvanet::input
