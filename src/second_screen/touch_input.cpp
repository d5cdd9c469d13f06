#include "second_screen/touch_input.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "common/diagnostics.hpp"
#include "input/trackpad_injection.hpp"
#include "second_screen/display_records.hpp"

namespace korvanet::second_screen {

namespace {

using Point = std::pair<std::int32_t, std::int32_t>;

std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
// The nearest integer, halves away from zero, saturated.
std::int32_t nearest(double v) { return saturate(std::round(v)); }

double number(const nlohmann::json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

bool is_text(const nlohmann::json& message, const char* key, const char* value) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::shared_ptr<DisplaySession> find_session(const std::string& token) {
  auto sessions = second_screen_sessions().sessions.lock();
  if (!sessions) return nullptr;
  auto it = (*sessions)->find(token);
  return it == (*sessions)->end() ? nullptr : it->second;
}

std::uint32_t shown_display(const DisplaySession& session, const SecondScreenStatus& status) {
  return status.display_mode == "mirror" ? kPrimaryDisplayId : session.display_id.load();
}

void send_button(const TouchDesktop& desktop, std::uint32_t flag) {
  const platform::MouseRecord record{0, 0, 0, flag};
  (void)desktop.mouse->inject_mouse({&record, 1});
}

void pause(const TouchDesktop& desktop, std::chrono::milliseconds wait) {
  if (desktop.pause) {
    desktop.pause(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

void handle_touch_input(const std::string& token, const nlohmann::json& message, const TouchDesktop& desktop) {
  if (!message.is_object() || !second_screen_session_status(token)) return;
  const bool scroll = is_text(message, "touchType", "scroll") || is_text(message, "action", "scroll") ||
                      is_text(message, "type", "scroll") || message.contains("scrollDeltaX") ||
                      message.contains("scrollDeltaY");
  if (scroll) {
    (void)scroll_second_screen(token, number(message, "scrollDeltaX", 0.0), number(message, "scrollDeltaY", 0.0),
                               desktop);
    return;
  }
  std::string action = "move";
  for (const char* key : {"action", "touchType", "type"}) {
    auto it = message.find(key);
    if (it == message.end()) continue;
    if (it->is_string()) action = it->get<std::string>();
    break;
  }
  std::optional<std::string> button;
  if (auto it = message.find("button"); it != message.end() && it->is_string()) button = it->get<std::string>();
  auto touches = message.find("touches");
  if (touches == message.end() || !touches->is_array()) return;
  std::optional<std::uint64_t> sequence;
  if (auto it = message.find("seq");
      it != message.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
    sequence = it->get<std::uint64_t>();
  }
  for (const auto& touch : *touches) {
    const bool object = touch.is_object();
    const double x = object ? number(touch, "x", 0.0) : 0.0;
    const double y = object ? number(touch, "y", 0.0) : 0.0;
    const double pressure = object ? number(touch, "pressure", 1.0) : 1.0;
    (void)touch_second_screen(token, action, x, y, pressure, button, sequence, desktop);
    if (sequence) break;  // a sequenced event carries one contact
  }
}

std::optional<Point> touch_second_screen(const std::string& token, const std::string& action, double x, double y,
                                         double pressure, const std::optional<std::string>& button,
                                         std::optional<std::uint64_t> sequence, const TouchDesktop& desktop) {
  auto session = find_session(token);
  if (!session) return std::nullopt;
  return apply_session_touch(*session, action, x, y, pressure, button, sequence, desktop);
}

std::optional<std::pair<double, double>> scroll_second_screen(const std::string& token, double dx, double dy,
                                                              const TouchDesktop& desktop) {
  auto session = find_session(token);
  if (!session) return std::nullopt;
  return apply_session_scroll(*session, dx, dy, desktop);
}

std::optional<Point> apply_session_touch(DisplaySession& session, const std::string& action, double x, double y,
                                         double pressure, const std::optional<std::string>& button,
                                         std::optional<std::uint64_t> sequence, const TouchDesktop& desktop) {
  auto guard = session.status.lock();
  if (!guard) return std::nullopt;
  SecondScreenStatus& status = **guard;
  if (sequence) {
    if (status.last_touch_sequence && *sequence <= *status.last_touch_sequence) return std::nullopt;
    status.last_touch_sequence = sequence;
  }
  ++status.touch_events_processed;
  status.last_pressure = std::isfinite(pressure) ? std::clamp(pressure, 0.0, 1.0) : 1.0;
  if (auto display = enumerate_displays(shown_display(session, status), *desktop.displays)) {
    status.origin_x = display->x;
    status.origin_y = display->y;
    status.logical_width = display->width;
    status.logical_height = display->height;
  }
  const std::int64_t w = status.logical_width != 0 ? status.logical_width : status.width;
  const std::int64_t h = status.logical_height != 0 ? status.logical_height : status.height;
  // NaN compares false both ways, so it is caught before the limits.
  const double cx = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
  const double cy = std::isnan(y) ? 0.0 : std::clamp(y, 0.0, 1.0);
  const std::int32_t px = saturate(std::int64_t{status.origin_x} + nearest(cx * static_cast<double>(w - 1)));
  const std::int32_t py = saturate(std::int64_t{status.origin_y} + nearest(cy * static_cast<double>(h - 1)));
  if (sequence && action == "move" && !status.is_mouse_down) {
    inject_touch_action(px, py, "down", button, status, desktop);  // a sequenced move always drags
  }
  inject_touch_action(px, py, action, button, status, desktop);
  return Point{px, py};
}

void inject_touch_action(std::int32_t x, std::int32_t y, const std::string& action,
                         const std::optional<std::string>& button, SecondScreenStatus& status,
                         const TouchDesktop& desktop) {
  (void)desktop.mouse->set_cursor_position(x, y);
  // "right_click" always uses the right button: a right click that clicked the left one would act
  // on whatever lies under the pointer.
  const bool right = action == "right_click" || button == "right";
  const std::uint32_t down = right ? platform::kMouseRightDown : platform::kMouseLeftDown;
  const std::uint32_t up = right ? platform::kMouseRightUp : platform::kMouseLeftUp;
  if (action == "down") {
    status.is_mouse_down = true;
    status.held_button_ups |= up;
    send_button(desktop, down);
  } else if (action == "up" || action == "cancel") {
    status.is_mouse_down = false;
    status.held_button_ups &= ~up;
    send_button(desktop, up);
  } else if (action == "click" || action == "right_click") {
    send_button(desktop, down);
    pause(desktop, kClickHold);
    send_button(desktop, up);
  }
}

std::optional<std::pair<double, double>> apply_session_scroll(DisplaySession& session, double dx, double dy,
                                                              const TouchDesktop& desktop) {
  auto guard = session.status.lock();
  if (!guard) return std::nullopt;
  ++(*guard)->scroll_events_processed;
  const std::int32_t h = nearest(dx), v = nearest(dy);
  if (h != 0) {
    const platform::MouseRecord record{0, 0, saturate(std::int64_t{h} * kWheelUnitsPerDelta),
                                       platform::kMouseHorizontalWheel};
    (void)desktop.mouse->inject_mouse({&record, 1});
  }
  if (v != 0) {
    const platform::MouseRecord record{0, 0, saturate(std::int64_t{v} * kWheelUnitsPerDelta), platform::kMouseWheel};
    (void)desktop.mouse->inject_mouse({&record, 1});
  }
  return std::pair{dx, dy};
}

void release_held_touch(DisplaySession& session, const TouchDesktop& desktop) {
  auto guard = session.status.lock();
  if (!guard) return;
  SecondScreenStatus& status = **guard;
  for (const std::uint32_t up : {platform::kMouseLeftUp, platform::kMouseRightUp}) {
    if ((status.held_button_ups & up) != 0) send_button(desktop, up);
  }
  status.held_button_ups = 0;
  status.is_mouse_down = false;
}

void release_held_touches(const TouchDesktop& desktop) {
  std::vector<std::shared_ptr<DisplaySession>> sessions;
  {
    auto map = second_screen_sessions().sessions.lock();
    if (!map) return;
    for (const auto& [key, session] : **map) sessions.push_back(session);
  }
  // After "Display session lock" is let go: a click under way holds its status lock for its pause.
  for (const auto& session : sessions) release_held_touch(*session, desktop);
}

void focus_second_screen_cursor(DisplaySession& session, const TouchDesktop& desktop) {
  auto guard = session.status.lock();
  if (!guard) return;
  auto display = enumerate_displays(shown_display(session, **guard), *desktop.displays);
  if (!display) return;
  input::InjectionNotice notice{true};  // the trackpad's notice is not this path's to print
  const std::int64_t x = std::int64_t{display->x} + display->width / 2;
  const std::int64_t y = std::int64_t{display->y} + display->height / 2;
  if (auto placed = input::set_cursor_position(*desktop.mouse, notice, saturate(x), saturate(y)); !placed) {
    log_line("[Korvanet] Could not focus Second Screen cursor: " + placed.error());
  }
}

}  // namespace korvanet::second_screen
