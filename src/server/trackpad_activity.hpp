// Whether the desktop's trackpad was used lately: the deadline in AppState::trackpad_activity,
// which trackpad input sets 3 seconds ahead.
#pragma once

#include "common/result.hpp"
#include "server/companion_state.hpp"

namespace korvanet::server {

inline constexpr std::chrono::seconds kTrackpadActivityWindow{3};

// Under "trackpad activity lock": true while the deadline lies after `now`; a deadline that has
// passed is cleared. Fails with "trackpad activity lock poisoned".
Result<bool> trackpad_recently_active(const AppState& state, SteadyTime now);
Result<bool> trackpad_recently_active(const AppState& state);

}  // namespace korvanet::server
