// The emulated desktop's pointer: its cursor (kept on the described monitors, as the real desktop
// keeps it) and its left and right buttons. The emulated mouse, the pointer simulator and the local
// input of emulated/input_hooks.cpp all change this one model.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mouse.hpp"

namespace korvanet::platform::emulated {

// The pointer's state at one moment.
struct PointerState {
  ScreenPoint cursor;
  bool left_down = false;
  bool right_down = false;
};

// The desktop's cursor and buttons; one lock for every change.
class PointerModel {
 public:
  PointerModel();

  const std::vector<Monitor>& monitors() const { return monitors_; }
  const ScreenRect& bounds() const { return bounds_; }

  // Applies one injected record and journals it ("mouse_input"); the state it leaves.
  PointerState apply(const MouseRecord& r);
  void set_position(std::int32_t x, std::int32_t y);
  void simulate(const char* action, nlohmann::json fields, std::int64_t dx = 0, std::int64_t dy = 0,
                std::optional<PointerButton> button = std::nullopt, std::optional<bool> down = std::nullopt);
  ScreenPoint cursor();
  PointerState state();

  // Where a relative move of the cursor by (dx, dy) would place it now, without moving it.
  ScreenPoint move_target(std::int64_t dx, std::int64_t dy);
  // A change from the local input (not journalled here): moves the cursor by (dx, dy) (kept on the
  // monitors) and sets a button; the state it leaves.
  PointerState change(std::int64_t dx, std::int64_t dy, std::optional<PointerButton> button = std::nullopt,
                      bool down = false);

  // {cursorX, cursorY, leftDown, rightDown} added to `fields`.
  static nlohmann::json with_state(nlohmann::json fields, const PointerState& state);

 private:
  // Like the real desktop, a point off every monitor lands on the nearest monitor's edge.
  ScreenPoint nearest(std::int64_t x, std::int64_t y) const;
  void place(std::int64_t x, std::int64_t y) { cursor_ = nearest(x, y); }
  PointerState locked_state() const { return {cursor_, left_down_, right_down_}; }

  std::mutex mutex_;
  std::vector<Monitor> monitors_;
  ScreenRect bounds_;
  ScreenPoint cursor_;
  bool left_down_ = false;
  bool right_down_ = false;
};

// The process's pointer; never destroyed: detached input threads may still inject while the
// process exits.
PointerModel& pointer_model();

}  // namespace korvanet::platform::emulated
