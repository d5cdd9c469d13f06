#include "second_screen/display_extent.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "second_screen/display_layout.hpp"

namespace korvanet::second_screen {

namespace {

std::int32_t clamp_to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<DisplayExtent> lowest_extended_display(const SessionMap& sessions) {
  std::optional<DisplayExtent> best;
  for (const auto& [key, session] : sessions) {
    const auto status = status_snapshot(*session);
    if (!status.is_active || status.display_mode != "extended") continue;
    std::int32_t x = status.origin_x;
    std::int32_t y = status.origin_y;
    if (auto position = read_session_position(*session)) std::tie(x, y) = *position;
    // The height is read as a signed 32-bit value, as the status's other edges are.
    const auto height = static_cast<std::int32_t>(status.logical_height);
    const DisplayExtent candidate{x, y, clamp_to_i32(std::int64_t{y} + height), status.logical_width};
    if (!best || std::tie(best->bottom, best->y, best->x) <= std::tie(candidate.bottom, candidate.y, candidate.x)) {
      best = candidate;
    }
  }
  return best;
}

std::uint32_t new_display_logical_width(std::optional<std::uint32_t> logical_width, std::uint32_t width,
                                        double scale_factor) {
  if (logical_width) return *logical_width;
  const double scale = scale_factor > 0 ? scale_factor : 1.0;
  const double value = std::round(static_cast<double>(width) / scale);  // halves away from zero
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

std::pair<std::int32_t, std::int32_t> display_origin_below(const std::optional<DisplayExtent>& chosen,
                                                           std::uint32_t new_logical_width) {
  if (!chosen) return kFirstDisplayOrigin;
  const std::int64_t offset =
      (static_cast<std::int64_t>(chosen->logical_width) - static_cast<std::int64_t>(new_logical_width)) / 2;
  return {clamp_to_i32(std::int64_t{chosen->x} + offset), chosen->bottom};
}

}  // namespace korvanet::second_screen
