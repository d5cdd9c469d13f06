#include "input/core/trackpad_activity.hpp"

namespace korvanet::input {

Status mark_trackpad_activity(ActivitySlot& slot, std::chrono::steady_clock::time_point now) {
  return slot.with([&](auto& deadline) { deadline = now + kTrackpadActivityWindow; });
}

Result<bool> trackpad_recently_active(ActivitySlot& slot, std::chrono::steady_clock::time_point now) {
  return slot.with([&](auto& deadline) {
    if (!deadline) return false;
    if (*deadline > now) return true;
    deadline.reset();
    return false;
  });
}

}  // namespace korvanet::input
