#include "input/core/trackpad_injection.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "common/text.hpp"

namespace korvanet::input {

Status send_mouse_inputs(platform::Mouse& mouse, std::span<const platform::MouseRecord> records) {
  static std::atomic<bool> announced{false};
  auto result = mouse.inject_mouse(records);
  if (result.inserted == records.size()) {
    if (!announced.exchange(true)) log_line("[sablecrest] Windows trackpad input injection active");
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

Status set_cursor_position(platform::Mouse& mouse, std::int32_t x, std::int32_t y) {
  const auto placed = mouse.set_cursor_position(x, y);
  // A refusal without an error code has in fact moved the cursor.
  if (placed.accepted || placed.last_error == 0) return {};
  const auto screen = mouse.virtual_screen();
  if (screen.width <= 0 || screen.height <= 0) return fail("Windows desktop bounds are unavailable");
  const platform::MouseRecord record = absolute_move_record(screen, x, y);
  return send_mouse_inputs(mouse, {&record, 1});
}

Status set_cursor_position(std::int32_t x, std::int32_t y) { return set_cursor_position(platform::mouse(), x, y); }

namespace {

std::optional<std::uint32_t> parse_dword(std::string_view text) {
  int base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

}  // namespace

std::optional<bool> natural_scrolling_from_query(const std::optional<platform::RegistryQueryOutput>& output) {
  if (!output) return std::nullopt;
  if (output->exit_code != 0) return false;
  std::string_view rest = output->standard_output;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto parts = split_whitespace(line);
    if (parts.size() < 3 || ascii_lower(parts.front()) != "scrolldirection") continue;
    if (auto value = parse_dword(parts.back())) return *value != 0;
  }
  return false;
}

std::optional<bool> read_natural_scrolling_setting() {
  return natural_scrolling_from_query(platform::query_touchpad_scroll_direction());
}

std::pair<double, double> init_natural_scroll_signs(std::optional<bool> natural) {
  if (natural.has_value() && !*natural) return {-1.0, 1.0};
  return {1.0, -1.0};
}

std::pair<double, double> natural_scroll_default() {
  static const std::pair<double, double> signs = init_natural_scroll_signs(read_natural_scrolling_setting());
  return signs;
}

}  // namespace korvanet::input
