// Taking back what a device holds in the input services when it goes away (last connection ended,
// revoked, unlinked). The controller and keyboard engines own these; the transports only call them.
#pragma once

#include <string>

#include "input/gamepad.hpp"
#include "input/remote_keyboard.hpp"
#include "input/trackpad_worker.hpp"

namespace korvanet::input {

// Gives the virtual controller up on the device's behalf when it owns it; never fails.
void release_gamepad_owner(const GamepadHandle& worker, const std::string& token);

// Releases, in reverse order of pressing, the remote-keyboard keys this device still holds down
// (a key that another device holds too stays down). Queued to the keyboard worker; never waits.
void release_remote_keys_of_device(const RemoteKeyboardSender& worker, const std::string& token);

}  // namespace korvanet::input
