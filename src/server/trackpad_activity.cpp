#include "server/trackpad_activity.hpp"

namespace korvanet::server {

Result<bool> trackpad_recently_active(const AppState& state, SteadyTime now) {
  return state.trackpad_activity->with([&](std::optional<SteadyTime>& deadline) {
    if (!deadline) return false;
    if (*deadline > now) return true;
    deadline.reset();
    return false;
  });
}

Result<bool> trackpad_recently_active(const AppState& state) {
  return trackpad_recently_active(state, std::chrono::steady_clock::now());
}

}  // namespace korvanet::server
