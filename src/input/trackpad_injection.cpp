#include "input/trackpad_injection.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/diagnostics.hpp"

namespace korvanet::input {

Status send_mouse_inputs(platform::Mouse& mouse, std::span<const platform::MouseRecord> records,
                         InjectionNotice& notice) {
  auto result = mouse.inject_mouse(records);
  if (result.inserted == records.size()) {
    if (!std::exchange(notice.printed, true)) log_line("[sablecrest] Windows trackpad input injection active");
    return {};
  }
  return fail(fmt::format("Windows SendInput accepted {} of {} mouse events: {}", result.inserted, records.size(),
                          result.os_error));
}

platform::MouseRecord absolute_move_record(const platform::ScreenRect& screen, std::int32_t x, std::int32_t y) {
  auto scale = [](std::int64_t v, std::int64_t origin, std::int64_t size) {
    const std::int64_t column = std::clamp<std::int64_t>(v - origin, 0, size - 1);
    return static_cast<std::int32_t>(std::min<std::int64_t>((column * 65536 + 32768) / size, 65535));
  };
  return {scale(x, screen.left, screen.width), scale(y, screen.top, screen.height), 0,
          platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute};
}

Status set_cursor_position(platform::Mouse& mouse, InjectionNotice& notice, std::int32_t x, std::int32_t y) {
  const auto placed = mouse.set_cursor_position(x, y);
  // A refusal without an error code has in fact moved the cursor.
  if (placed.accepted || placed.last_error == 0) return {};
  const auto screen = mouse.virtual_screen();
  if (screen.width <= 0 || screen.height <= 0) return fail("Windows desktop bounds are unavailable");
  const platform::MouseRecord record = absolute_move_record(screen, x, y);
  return send_mouse_inputs(mouse, {&record, 1}, notice);
}

std::pair<double, double> init_natural_scroll_signs(std::optional<bool> natural) {
  if (natural.has_value() && !*natural) return {-1.0, 1.0};
  return {1.0, -1.0};
}

std::pair<double, double> natural_scroll_default() {
  return init_natural_scroll_signs(platform::touchpad_natural_scrolling());
}

}  // namespace korvanet::input
