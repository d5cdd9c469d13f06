// A desktop mouse and pointer simulator that record what they are asked and refuse on demand.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mouse.hpp"

namespace korvanet::testing {

class FakeMouse final : public platform::Mouse {
 public:
  // Every injection call with the records it delivered.
  std::vector<std::vector<platform::MouseRecord>> calls;
  // Records for which the call stops: those before it are delivered, it and the rest are not.
  std::function<bool(const platform::MouseRecord&)> refuse;
  platform::CursorPlacement placement;
  std::vector<platform::ScreenPoint> placements;
  Result<platform::ScreenPoint> cursor = platform::ScreenPoint{0, 0};
  platform::ScreenRect screen{0, 0, 1920, 1080};

  platform::MouseInjection inject_mouse(std::span<const platform::MouseRecord> records) override {
    std::vector<platform::MouseRecord> delivered;
    for (const auto& r : records) {
      if (refuse && refuse(r)) break;
      delivered.push_back(r);
    }
    const std::size_t inserted = delivered.size();
    if (!delivered.empty()) calls.push_back(std::move(delivered));
    if (inserted < records.size()) return {inserted, "Access is denied. (os error 5)"};
    return {inserted, {}};
  }
  platform::CursorPlacement set_cursor_position(std::int32_t x, std::int32_t y) override {
    placements.push_back({x, y});
    if (placement.accepted) cursor = platform::ScreenPoint{x, y};
    return placement;
  }
  Result<platform::ScreenPoint> cursor_position() override { return cursor; }
  platform::ScreenRect virtual_screen() override { return screen; }
  std::vector<platform::Monitor> monitors() override { return {{screen, true}}; }

  // All delivered records in order.
  std::vector<platform::MouseRecord> records() const {
    std::vector<platform::MouseRecord> all;
    for (const auto& c : calls) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
};

// Writes each action as text ("move 3 0", "press left", "scroll 2 vertical") to a shared list.
class FakeSimulator final : public platform::PointerSimulator {
 public:
  FakeSimulator(std::shared_ptr<std::vector<std::string>> actions, std::optional<std::string> error)
      : actions_(std::move(actions)), error_(std::move(error)) {}

  Status move_relative(std::int32_t dx, std::int32_t dy) override {
    return record("move " + std::to_string(dx) + " " + std::to_string(dy));
  }
  Status press(platform::PointerButton b) override { return record("press " + name(b)); }
  Status release(platform::PointerButton b) override { return record("release " + name(b)); }
  Status click(platform::PointerButton b) override { return record("click " + name(b)); }
  Status scroll(std::int32_t steps, platform::ScrollAxis axis) override {
    return record("scroll " + std::to_string(steps) +
                  (axis == platform::ScrollAxis::horizontal ? " horizontal" : " vertical"));
  }

 private:
  static std::string name(platform::PointerButton b) { return b == platform::PointerButton::left ? "left" : "right"; }
  Status record(std::string action) {
    actions_->push_back(std::move(action));
    if (error_) return fail(*error_);
    return {};
  }
  std::shared_ptr<std::vector<std::string>> actions_;
  std::optional<std::string> error_;
};

}  // namespace korvanet::testing
