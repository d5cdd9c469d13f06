#include "input/core/input_release.hpp"

namespace korvanet::input {

// Nothing is owned until the controller and the remote keyboard are built.
void release_gamepad_owner(GamepadHandle&, const std::string&) {}

void release_remote_keys_of_device(const std::string&) {}

}  // namespace korvanet::input
