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

// Injects one or two records in one call. The first full success of the process prints
// "[sablecrest] Windows trackpad input injection active".
Status send_mouse_inputs(platform::Mouse& mouse, std::span<const platform::MouseRecord> records);

// Places the cursor at virtual-desktop pixel (x, y); when the direct placement is refused, an
// absolute move on the virtual desktop stands in for it. Callable from any thread.
Status set_cursor_position(platform::Mouse& mouse, std::int32_t x, std::int32_t y);
Status set_cursor_position(std::int32_t x, std::int32_t y);

// The absolute-move record that puts the cursor on the centre of pixel (x, y) of `screen`.
platform::MouseRecord absolute_move_record(const platform::ScreenRect& screen, std::int32_t x, std::int32_t y);

// (horizontal, vertical) scroll signs: (-1, 1) for false, (1, -1) for true or unknown.
std::pair<double, double> init_natural_scroll_signs(std::optional<bool> natural);
// The default for this process, asked of the system once.
std::pair<double, double> natural_scroll_default();

}  // namespace korvanet::input
