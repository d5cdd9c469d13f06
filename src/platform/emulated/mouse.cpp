// The emulated desktop's mouse: injected records, simulated pointer actions and the local input
// (emulated/input_hooks.cpp) move its cursor (kept on its monitors) and change its button state;
// every record and action is journalled.
#include "platform/mouse.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/input_hook_chain.hpp"
#include "platform/emulated/journal.hpp"
#include "platform/emulated/local_input.hpp"
#include "platform/emulated/pointer_model.hpp"

namespace korvanet::platform {

namespace {

std::vector<Monitor> described_monitors() {
  std::vector<Monitor> monitors;
  const auto& description = emulated::desktop_description();
  auto it = description.find("monitors");
  if (it != description.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      auto number = [&](const char* key, std::int32_t fallback) {
        auto v = m.find(key);
        return v != m.end() && v->is_number_integer() ? v->get<std::int32_t>() : fallback;
      };
      Monitor monitor{{number("x", 0), number("y", 0), number("width", 0), number("height", 0)},
                      m.value("primary", false)};
      if (monitor.rect.width > 0 && monitor.rect.height > 0) monitors.push_back(monitor);
    }
  }
  if (monitors.empty()) monitors.push_back({{0, 0, 1920, 1080}, true});
  if (std::none_of(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; })) {
    monitors.front().primary = true;
  }
  return monitors;
}

ScreenRect bounding_rect(const std::vector<Monitor>& monitors) {
  std::int64_t left = std::numeric_limits<std::int32_t>::max(), top = left;
  std::int64_t right = std::numeric_limits<std::int32_t>::min(), bottom = right;
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.rect.left);
    top = std::min<std::int64_t>(top, m.rect.top);
    right = std::max<std::int64_t>(right, std::int64_t{m.rect.left} + m.rect.width);
    bottom = std::max<std::int64_t>(bottom, std::int64_t{m.rect.top} + m.rect.height);
  }
  if (monitors.empty()) return {};
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right - left),
          static_cast<std::int32_t>(bottom - top)};
}

std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

namespace emulated {

PointerModel::PointerModel() : monitors_(described_monitors()), bounds_(bounding_rect(monitors_)) {
  const auto& primary = *std::find_if(monitors_.begin(), monitors_.end(), [](const Monitor& m) { return m.primary; });
  cursor_ = {primary.rect.left + primary.rect.width / 2, primary.rect.top + primary.rect.height / 2};
}

PointerState PointerModel::apply(const MouseRecord& r) {
  std::lock_guard lock(mutex_);
  if (r.flags & kMouseMove) {
    if ((r.flags & kMouseAbsolute) && bounds_.width > 0 && bounds_.height > 0) {
      const std::int64_t nx = std::clamp(r.dx, 0, 65535), ny = std::clamp(r.dy, 0, 65535);
      place(bounds_.left + nx * bounds_.width / 65536, bounds_.top + ny * bounds_.height / 65536);
    } else {
      place(std::int64_t{cursor_.x} + r.dx, std::int64_t{cursor_.y} + r.dy);
    }
  }
  if (r.flags & kMouseLeftDown) left_down_ = true;
  if (r.flags & kMouseLeftUp) left_down_ = false;
  if (r.flags & kMouseRightDown) right_down_ = true;
  if (r.flags & kMouseRightUp) right_down_ = false;
  // Pointer records come at the trackpad's tick rate: no journal line is built unless it is written.
  if (!journal_enabled()) return locked_state();
  nlohmann::json fields = {
      {"dx", r.dx}, {"dy", r.dy}, {"mouseData", r.mouse_data}, {"flags", fmt::format("0x{:04X}", r.flags)}};
  if (r.extra_info != 0) fields["extraInfo"] = r.extra_info;
  journal("mouse_input", with_state(std::move(fields), locked_state()));
  return locked_state();
}

void PointerModel::set_position(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  place(x, y);
  journal("cursor_position", with_state({{"x", x}, {"y", y}}, locked_state()));
}

void PointerModel::simulate(const char* action, nlohmann::json fields, std::int64_t dx, std::int64_t dy,
                            std::optional<PointerButton> button, std::optional<bool> down) {
  std::lock_guard lock(mutex_);
  if (dx != 0 || dy != 0) place(std::int64_t{cursor_.x} + dx, std::int64_t{cursor_.y} + dy);
  if (button && down) (*button == PointerButton::left ? left_down_ : right_down_) = *down;
  fields["action"] = action;
  journal("simulated_pointer", with_state(std::move(fields), locked_state()));
}

ScreenPoint PointerModel::cursor() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

PointerState PointerModel::state() {
  std::lock_guard lock(mutex_);
  return locked_state();
}

ScreenPoint PointerModel::move_target(std::int64_t dx, std::int64_t dy) {
  std::lock_guard lock(mutex_);
  return nearest(std::int64_t{cursor_.x} + dx, std::int64_t{cursor_.y} + dy);
}

PointerState PointerModel::change(std::int64_t dx, std::int64_t dy, std::optional<PointerButton> button, bool down) {
  std::lock_guard lock(mutex_);
  if (dx != 0 || dy != 0) place(std::int64_t{cursor_.x} + dx, std::int64_t{cursor_.y} + dy);
  if (button) (*button == PointerButton::left ? left_down_ : right_down_) = down;
  return locked_state();
}

nlohmann::json PointerModel::with_state(nlohmann::json fields, const PointerState& state) {
  fields["cursorX"] = state.cursor.x;
  fields["cursorY"] = state.cursor.y;
  fields["leftDown"] = state.left_down;
  fields["rightDown"] = state.right_down;
  return fields;
}

ScreenPoint PointerModel::nearest(std::int64_t x, std::int64_t y) const {
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  ScreenPoint point = cursor_;
  for (const auto& m : monitors_) {
    const std::int64_t cx = std::clamp<std::int64_t>(x, m.rect.left, std::int64_t{m.rect.left} + m.rect.width - 1);
    const std::int64_t cy = std::clamp<std::int64_t>(y, m.rect.top, std::int64_t{m.rect.top} + m.rect.height - 1);
    const std::int64_t distance = (cx - x) * (cx - x) + (cy - y) * (cy - y);
    if (distance < best) {
      best = distance;
      point = {saturate(cx), saturate(cy)};
    }
  }
  return point;
}

// Never destroyed: detached input threads may still inject while the process exits.
PointerModel& pointer_model() {
  static auto* instance = new PointerModel;
  return *instance;
}

}  // namespace emulated

namespace {

using emulated::pointer_model;

class EmulatedMouse final : public Mouse {
 public:
  // Each record takes effect at once and is then shown to the mouse hooks, flagged injected,
  // without waiting for their verdict.
  MouseInjection inject_mouse(std::span<const MouseRecord> records) override {
    for (const auto& r : records) emulated::show_injected_mouse(r, pointer_model().apply(r).cursor);
    return {records.size(), {}};
  }
  CursorPlacement set_cursor_position(std::int32_t x, std::int32_t y) override {
    pointer_model().set_position(x, y);
    return {};
  }
  Result<ScreenPoint> cursor_position() override { return pointer_model().cursor(); }
  ScreenRect virtual_screen() override { return pointer_model().bounds(); }
  std::vector<Monitor> monitors() override { return pointer_model().monitors(); }
};

const char* button_name(PointerButton b) { return b == PointerButton::left ? "left" : "right"; }

class EmulatedPointerSimulator final : public PointerSimulator {
 public:
  Status move_relative(std::int32_t dx, std::int32_t dy) override {
    pointer_model().simulate("move", {{"dx", dx}, {"dy", dy}}, dx, dy);
    return {};
  }
  Status press(PointerButton b) override {
    pointer_model().simulate("press", {{"button", button_name(b)}}, 0, 0, b, true);
    return {};
  }
  Status release(PointerButton b) override {
    pointer_model().simulate("release", {{"button", button_name(b)}}, 0, 0, b, false);
    return {};
  }
  Status click(PointerButton b) override {
    pointer_model().simulate("click", {{"button", button_name(b)}});
    return {};
  }
  Status scroll(std::int32_t steps, ScrollAxis axis) override {
    pointer_model().simulate("scroll",
                             {{"steps", steps}, {"axis", axis == ScrollAxis::horizontal ? "horizontal" : "vertical"}});
    return {};
  }
};

}  // namespace

Mouse& mouse() {
  // Never destroyed: worker threads may still inject while the process runs its exit handlers.
  static auto* instance = [] {
    // The desktop's own input source ("localInput") is read from the first use of the mouse on.
    emulated::start_local_input_reader();
    return new EmulatedMouse;
  }();
  return *instance;
}

Result<std::unique_ptr<PointerSimulator>> create_pointer_simulator() {
  return std::make_unique<EmulatedPointerSimulator>();
}

// The emulated setting comes from the desktop description ("touchpad": {"scrollDirection": n});
// without it the setting is unset.
std::optional<bool> touchpad_natural_scrolling() {
  const auto& description = emulated::desktop_description();
  auto touchpad = description.find("touchpad");
  if (touchpad == description.end() || !touchpad->is_object()) return false;
  auto value = touchpad->find("scrollDirection");
  if (value == touchpad->end() || !value->is_number_unsigned()) return false;
  return value->get<std::uint32_t>() != 0;
}

}  // namespace korvanet::platform
