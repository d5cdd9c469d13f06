// Whether the desktop's trackpad was used lately, read from the companion state.
#pragma once

#include "common/result.hpp"
#include "input/core/trackpad_activity.hpp"
#include "server/companion_state.hpp"

namespace korvanet::server {

using input::kTrackpadActivityWindow;

// Under "trackpad activity lock": true while the deadline lies after `now`; a passed deadline is
// cleared. Fails with "trackpad activity lock poisoned".
inline Result<bool> trackpad_recently_active(const AppState& state, SteadyTime now = std::chrono::steady_clock::now()) {
  return input::trackpad_recently_active(*state.trackpad_activity, now);
}

}  // namespace korvanet::server
