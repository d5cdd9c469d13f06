#include "hub/trackpad_activity.hpp"

namespace korvanet::server {

Result<bool> trackpad_recently_active(const AppState& state, SteadyTime now) {
  return state.trackpad_activity->with([&](std::optional<SteadyTime>& deadline) {
    if (!deadline) return false;
    if (*deadline > now) return true;
    deadline.reset();
    return false;
  });
}

Status mark_trackpad_activity(const AppState& state, SteadyTime now) {
  return state.trackpad_activity->with(
      [&](std::optional<SteadyTime>& deadline) { deadline = now + kTrackpadActivityWindow; });
}

}  // namespace korvanet::server
