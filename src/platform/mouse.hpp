// Mouse input of the desktop: injected mouse records, the cursor, the virtual desktop's bounds,
// the input simulation facility used as a fallback injector, and the touchpad scroll direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvanet::platform {

// Flags of a mouse record, with the desktop's own values.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// One injected mouse record (its time is always 0). Wheel records carry a signed amount in
// mouse_data; absolute moves carry 0..65535 in dx and dy. The extra information is the injector's
// own value, shown to the low-level mouse hooks with the event (platform/input_hooks.hpp), so a
// hook can tell its own injections from others'.
struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint64_t extra_info = 0;
  bool operator==(const MouseRecord&) const = default;
};

// How many records of one injection call were inserted, and the OS error text when not all were.
struct MouseInjection {
  std::size_t inserted = 0;
  std::string os_error;
};

// The outcome of a direct cursor placement: refused with the thread's last error code.
struct CursorPlacement {
  bool accepted = true;
  std::uint32_t last_error = 0;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// A rectangle in virtual-desktop pixels.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct Monitor {
  ScreenRect rect;
  bool primary = false;
};

class Mouse {
 public:
  virtual ~Mouse() = default;
  // Inserts the records in order, in one call.
  virtual MouseInjection inject_mouse(std::span<const MouseRecord> records) = 0;
  // Places the cursor at a virtual-desktop pixel.
  virtual CursorPlacement set_cursor_position(std::int32_t x, std::int32_t y) = 0;
  // The cursor's position, or the OS error text.
  virtual Result<ScreenPoint> cursor_position() = 0;
  // The bounding rectangle of all monitors; width or height 0 when the desktop has none.
  virtual ScreenRect virtual_screen() = 0;
  virtual std::vector<Monitor> monitors() = 0;
};

// The process-wide desktop mouse.
Mouse& mouse();

enum class PointerButton { left, right };
enum class ScrollAxis { horizontal, vertical };

// The input simulation facility: a second way to move the pointer, use the buttons and scroll,
// for when mouse records are refused.
class PointerSimulator {
 public:
  virtual ~PointerSimulator() = default;
  virtual Status move_relative(std::int32_t dx, std::int32_t dy) = 0;
  virtual Status press(PointerButton button) = 0;
  virtual Status release(PointerButton button) = 0;
  virtual Status click(PointerButton button) = 0;
  // `steps` signed steps on the axis.
  virtual Status scroll(std::int32_t steps, ScrollAxis axis) = 0;
};

// A simulator with default settings, or the facility's error text.
Result<std::unique_ptr<PointerSimulator>> create_pointer_simulator();

// Whether the precision touchpad scrolls "naturally" (its ScrollDirection setting is not zero);
// false when the setting is unset, none when it could not be read.
std::optional<bool> touchpad_natural_scrolling();

}  // namespace korvanet::platform
