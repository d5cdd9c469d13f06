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

// Adds the device to the trackpad clients, or removes it; "trackpad client lock poisoned" when that
// lock is. The trackpad mode service extends this with its activity and logging.
inline Status set_trackpad_mode(const AppState& state, const std::string& token, bool active) {
  return state.trackpad_clients->with([&](std::set<std::string>& clients) {
    if (active) {
      clients.insert(token);
    } else {
      clients.erase(token);
    }
  });
}

}  // namespace korvanet::server
