// The companion state's trackpad clients (devices in trackpad mode) and its activity window, read
// by the media tick, the statistics sampler and the delivery filter.
//
// Lock order: "trackpad client lock" before "trackpad activity lock"; "state lock" is never held
// together with either of them here.
#pragma once

#include <string>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "input/core/trackpad_activity.hpp"

namespace korvanet::server {

using input::kTrackpadActivityWindow;

// Under "trackpad activity lock": true while the deadline lies after `now`; a passed deadline is
// cleared. Fails with "trackpad activity lock poisoned".
inline Result<bool> trackpad_recently_active(const AppState& state, SteadyTime now = std::chrono::steady_clock::now()) {
  return input::trackpad_recently_active(*state.trackpad_activity, now);
}

// Opens or extends the activity window to `now` + 3 s; "trackpad activity lock poisoned" when that
// lock is.
inline Status mark_trackpad_activity(const AppState& state, SteadyTime now = std::chrono::steady_clock::now()) {
  return input::mark_trackpad_activity(*state.trackpad_activity, now);
}

// Active: adds the device to the trackpad clients and marks activity; nothing is sent.
// Inactive: queues a reset of the device's trackpad input (held button, numbering), removes it,
// clears the activity window once no client is left, and, when the device was a client, sends it
// alone a fresh "state.snapshot". Fails only with a poisoned lock's text. Must be called without
// "state lock" held.
Status set_trackpad_mode(const AppState& state, const std::string& token, bool active);

}  // namespace korvanet::server
