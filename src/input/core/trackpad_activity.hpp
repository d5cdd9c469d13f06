// The desktop-wide trackpad activity deadline: now + 3 s at each trackpad use.
#pragma once

#include <chrono>
#include <optional>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace korvanet::input {

using ActivitySlot = Guarded<std::optional<std::chrono::steady_clock::time_point>>;
inline constexpr std::chrono::seconds kTrackpadActivityWindow{3};

Status mark_trackpad_activity(ActivitySlot& slot,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// True while the deadline lies ahead; a passed deadline is cleared.
Result<bool> trackpad_recently_active(ActivitySlot& slot,
                                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace korvanet::input
