// Taking back the input a linked computer (or any sender of remote input) still holds down on
// this desktop when its pairing ends.
#pragma once

#include <string>

#include "hub/companion_state.hpp"

namespace korvanet::server {

// Releases the keys and buttons still held down by remote input from the token's sender; never
// fails and never waits for the injection.
void release_held_remote_input(const AppState& state, const std::string& token);

}  // namespace korvanet::server
