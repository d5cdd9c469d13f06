// The trackpad's ways onto the desktop: mouse records, cursor placement, and the system's
// touchpad scroll direction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "platform/mouse.hpp"

namespace korvanet::input {

// Whether "[sablecrest] Windows trackpad input injection active" was printed. The trackpad worker
// owns the one of the process; it is used on that worker's thread only.
struct InjectionNotice {
  bool printed = false;
};

// Injects one or two records in one call. The first full success under `notice` prints
// "[sablecrest] Windows trackpad input injection active".
Status send_mouse_inputs(platform::Mouse& mouse, std::span<const platform::MouseRecord> records,
                         InjectionNotice& notice);

// Places the cursor at virtual-desktop pixel (x, y); when the direct placement is refused, an
// absolute move on the virtual desktop stands in for it.
Status set_cursor_position(platform::Mouse& mouse, InjectionNotice& notice, std::int32_t x, std::int32_t y);

// The absolute-move record that puts the cursor on the centre of pixel (x, y) of `screen`.
platform::MouseRecord absolute_move_record(const platform::ScreenRect& screen, std::int32_t x, std::int32_t y);

// (horizontal, vertical) scroll signs: (-1, 1) for false, (1, -1) for true or unknown.
std::pair<double, double> init_natural_scroll_signs(std::optional<bool> natural);
// The signs for the system's current touchpad setting; the trackpad environment asks once.
std::pair<double, double> natural_scroll_default();

}  // namespace korvanet::input
