// Trackpad mode: which devices are trackpad clients of the companion state.
//
// Lock order: "trackpad client lock" before "trackpad activity lock"; "state lock" is never held
// together with either of them here.
#pragma once

#include <string>

#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::input {

// Active: adds the device to the trackpad clients and marks activity; nothing is sent.
// Inactive: queues a reset of the device's trackpad input (held button, numbering), removes it,
// clears the activity window once no client is left, and, when the device was a client, sends it
// alone a fresh "state.snapshot". Fails only with a poisoned lock's text. Must be called without
// "state lock" held.
Status set_trackpad_mode(const server::AppState& state, const std::string& token, bool active);

}  // namespace korvanet::input
