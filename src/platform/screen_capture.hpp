// Copies of the desktop's pixels into a frame, and the mouse cursor drawn into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "platform/mouse.hpp"

namespace korvanet::platform {

// The outcome of a drawing call: refused with the desktop's last error text, which may be empty
// (the desktop then reported no error).
struct CaptureCall {
  bool ok = true;
  std::string os_error;
};

struct CursorInfo {
  bool showing = false;
  bool suppressed = false;
  std::uint64_t handle = 0;  // 0: no cursor
  ScreenPoint position;      // virtual-desktop pixels
};

struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A frame of width x height pixels, 4 bytes each (B, G, R, unused), rows top-down without padding,
// over the whole desktop. Used by one thread at a time.
class CaptureSurface {
 public:
  virtual ~CaptureSurface() = default;
  virtual std::span<std::uint8_t> pixels() = 0;
  // Copies the desktop area of width x height at `source` (virtual-desktop pixels) unscaled to the
  // frame's top-left corner.
  virtual CaptureCall copy_screen(std::int32_t width, std::int32_t height, ScreenPoint source) = 0;
  // Scales the desktop rectangle `source` into `target` of the frame, averaging neighbours.
  virtual bool stretch_screen(const ScreenRect& target, const ScreenRect& source) = 0;
  // The cursor's state; none when it cannot be read.
  virtual std::optional<CursorInfo> cursor_info() = 0;
  // The hotspot of cursor `handle`; none when it cannot be read.
  virtual std::optional<ScreenPoint> cursor_hotspot(std::uint64_t handle) = 0;
  // The size the desktop draws cursors at.
  virtual PixelSize cursor_size() = 0;
  // Draws cursor `handle` scaled to width x height with its top-left corner at (x, y) of the frame.
  virtual CaptureCall draw_cursor(std::uint64_t handle, std::int32_t x, std::int32_t y, std::int32_t width,
                                  std::int32_t height) = 0;
};

// A surface of width x height (each at least 1), or the desktop's error text.
Result<std::unique_ptr<CaptureSurface>> create_capture_surface(std::uint32_t width, std::uint32_t height);

}  // namespace korvanet::platform
