// Touches and scrolls from a device's second-screen session, injected as mouse input on the
// monitor the session shows: the pointer jumps to the touched point, then the action's button
// events follow. Events of one session are applied one at a time, in arrival order, under its
// status lock; nothing is ever answered to the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/display.hpp"
#include "platform/mouse.hpp"
#include "second_screen/session_records.hpp"

namespace korvanet::second_screen {

// A click holds its button this long.
inline constexpr std::chrono::milliseconds kClickHold{15};
// Wheel units sent per unit of scroll delta (a tenth of one wheel notch).
inline constexpr std::int32_t kWheelUnitsPerDelta = 12;

// Where touches go: the desktop's mouse and displays, and the wait inside a click.
struct TouchDesktop {
  platform::Mouse* mouse = &platform::mouse();
  platform::Displays* displays = &platform::displays();
  std::function<void(std::chrono::milliseconds)> pause;  // empty: the calling thread sleeps
};

// One "touch.input" object (or the payload of a touch media packet) from the device of `token`.
void handle_touch_input(const std::string& token, const nlohmann::json& message, const TouchDesktop& desktop = {});

// The desktop point touched, or none when there is no session or the touch was dropped.
std::optional<std::pair<std::int32_t, std::int32_t>> touch_second_screen(
    const std::string& token, const std::string& action, double x, double y, double pressure,
    const std::optional<std::string>& button, std::optional<std::uint64_t> sequence, const TouchDesktop& desktop = {});
// The deltas applied, or none when there is no session.
std::optional<std::pair<double, double>> scroll_second_screen(const std::string& token, double dx, double dy,
                                                              const TouchDesktop& desktop = {});

std::optional<std::pair<std::int32_t, std::int32_t>> apply_session_touch(
    DisplaySession& session, const std::string& action, double x, double y, double pressure,
    const std::optional<std::string>& button, std::optional<std::uint64_t> sequence, const TouchDesktop& desktop = {});
std::optional<std::pair<double, double>> apply_session_scroll(DisplaySession& session, double dx, double dy,
                                                              const TouchDesktop& desktop = {});

// Moves the pointer to (x, y) and sends the action's button events, updating isMouseDown.
void inject_touch_action(std::int32_t x, std::int32_t y, const std::string& action,
                         const std::optional<std::string>& button, SecondScreenStatus& status,
                         const TouchDesktop& desktop = {});

// Lets go, where the pointer is, of the buttons the session's touches hold down, so that no drag
// outlives the session; every end of a session calls it first. Nothing when none is held or the
// status lock is poisoned.
void release_held_touch(DisplaySession& session, const TouchDesktop& desktop = {});
// The same for every session, when the program stops.
void release_held_touches(const TouchDesktop& desktop = {});

// Puts the pointer in the middle of the session's display; a failure is only logged.
void focus_second_screen_cursor(DisplaySession& session, const TouchDesktop& desktop = {});

}  // namespace korvanet::second_screen
