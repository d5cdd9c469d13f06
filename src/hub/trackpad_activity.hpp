// The companion state's trackpad activity window, opened by the input services at each trackpad
// use and read by the media tick, the statistics sampler and the delivery filter.
#pragma once

#include <chrono>

#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::server {

inline constexpr std::chrono::seconds kTrackpadActivityWindow{3};

// Under "trackpad activity lock": true while the deadline lies after `now`; a passed deadline is
// cleared. Fails with "trackpad activity lock poisoned".
Result<bool> trackpad_recently_active(const AppState& state, SteadyTime now = std::chrono::steady_clock::now());

// Opens or extends the activity window to `now` + 3 s; "trackpad activity lock poisoned" when that
// lock is.
Status mark_trackpad_activity(const AppState& state, SteadyTime now = std::chrono::steady_clock::now());

}  // namespace korvanet::server
