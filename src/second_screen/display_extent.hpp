// Where a new extended display goes when its start leaves out the origin: centred under the
// extended display whose bottom edge lies lowest, its top on that edge.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "second_screen/session_records.hpp"

namespace korvanet::second_screen {

// The origin a start uses when no extended display is live.
inline constexpr std::pair<std::int32_t, std::int32_t> kFirstDisplayOrigin{0, 1080};

// One live extended display: its origin, its bottom edge (y + logical height, saturating at the
// 32-bit limits) and its logical width.
struct DisplayExtent {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t bottom = 0;
  std::uint32_t logical_width = 0;
  bool operator==(const DisplayExtent&) const = default;
};

// Among the sessions active in exactly "extended" mode, the one with the greatest (bottom, y, x);
// of equal keys the last one visited. Its origin is the position the device reported, else the
// status origin. The caller holds the map's lock ("Display session lock"); each session's status
// and position locks are taken one at a time.
std::optional<DisplayExtent> lowest_extended_display(const SessionMap& sessions);

// The new display's logical width: "logicalWidth" when given, else width / scale factor (1 when
// the factor is not above 0), rounded half away from zero and limited to 0..2^32 - 1.
std::uint32_t new_display_logical_width(std::optional<std::uint32_t> logical_width, std::uint32_t width,
                                        double scale_factor);

// x = the chosen x + (its logical width - the new one) / 2, in 64-bit arithmetic truncated toward
// zero and limited to the 32-bit range; y = its bottom. kFirstDisplayOrigin without one.
std::pair<std::int32_t, std::int32_t> display_origin_below(const std::optional<DisplayExtent>& chosen,
                                                           std::uint32_t new_logical_width);

}  // namespace korvanet::second_screen
