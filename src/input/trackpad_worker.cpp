#include "input/trackpad_worker.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "input/system_gesture.hpp"
#include "input/trackpad_injection.hpp"
#include "platform/environment.hpp"
#include "platform/named_thread.hpp"
#include "platform/thread_timing.hpp"

namespace korvanet::input {

using platform::MouseRecord;

TrackpadEnvironment default_trackpad_environment(std::shared_ptr<SystemGestureQueue> gestures) {
  TrackpadEnvironment env;
  env.mouse = &platform::mouse();
  env.create_fallback_injector = [] { return platform::create_pointer_simulator(); };
  env.now = [] { return TrackpadClock::now(); };
  env.second_screen_session_status = [](const std::string&) { return std::optional<SecondScreenSessionView>{}; };
  env.enumerate_displays = [](std::uint32_t) { return std::optional<platform::ScreenRect>{}; };
  env.request_system_gesture_key = [gestures = std::move(gestures)](const std::string& name) {
    return request_system_gesture_key(gestures.get(), name);
  };
  env.log = [](std::string_view line) { log_line(line); };
  env.usb_input_diagnostics = [] { return platform::env_var("KORVANET_USB_INPUT_DIAGNOSTICS") == "1"; };
  env.default_scroll_signs = natural_scroll_default();
  return env;
}

TrackpadWorkerState::TrackpadWorkerState(TrackpadEnvironment environment)
    : env(std::move(environment)), scroll_signs(env.default_scroll_signs) {}

TrackpadTime trackpad_event_time(const TrackpadWorkerState& s) {
  return s.event_queued_at ? *s.event_queued_at : s.env.now();
}

void motion_reset(TrackpadWorkerState& s) {
  s.pending_motion = {};
  s.subpixel_remainder = {};
  s.last_move_at.reset();
  s.frame_interval = 1.0 / 60.0;
  s.optical_gain = 3.0;
  s.motion_spread = 0;
  s.motion_active = false;
}

void scroll_reset(TrackpadWorkerState& s) {
  s.pending_scroll = {};
  s.scroll_velocity = {};
  s.scroll_remainder = {};
  s.last_scroll_at.reset();
  s.scroll_budget = 0;
  s.scroll_spread = 0;
  s.momentum_ticks = 0;
  s.momentum_active = false;
  s.scroll_contact_active = false;
}

void full_reset(TrackpadWorkerState& s) {
  motion_reset(s);
  scroll_reset(s);
}

bool accept_trackpad_sequence(TrackpadWorkerState& s, const QueuedTrackpadEvent& item) {
  if (const auto* contact = std::get_if<trackpad_event::Contact>(&item.event)) {
    // A new touch starts the device's numbering afresh.
    if (contact->fingers.value_or(0) != 0) s.sequence_windows.erase(item.owner_token.str());
  }
  const auto seq = trackpad_event_seq(item.event);
  if (!seq) return true;
  auto& window = s.sequence_windows[item.owner_token.str()];
  const std::uint64_t n = *seq;
  if (n == 0) return false;
  if (window.highest == 0) {
    window = {n, 1};
    return true;
  }
  if (n > window.highest) {
    const std::uint64_t d = n - window.highest;
    window.seen = d >= 64 ? 1 : (window.seen << d) | 1;
    window.highest = n;
    return true;
  }
  // Only a click that arrived out of order is still worth applying; moves and the rest are stale.
  const std::uint64_t d = window.highest - n;
  if (!std::holds_alternative<trackpad_event::Click>(item.event) || d >= 64) return false;
  const std::uint64_t bit = std::uint64_t{1} << d;
  if (window.seen & bit) return false;
  window.seen |= bit;
  return true;
}

namespace {

platform::PointerButton pointer_button(TrackpadButton b) {
  return b == TrackpadButton::left ? platform::PointerButton::left : platform::PointerButton::right;
}

MouseRecord button_record(TrackpadButton b, bool down) {
  if (b == TrackpadButton::left) return {0, 0, 0, down ? platform::kMouseLeftDown : platform::kMouseLeftUp};
  return {0, 0, 0, down ? platform::kMouseRightDown : platform::kMouseRightUp};
}

std::string describe_device(TrackpadWorkerState& s, const std::string& token) {
  if (s.env.describe_device) return s.env.describe_device(token);
  auto [it, added] = s.device_numbers.try_emplace(token, s.device_numbers.size() + 1);
  return fmt::format("trackpad device #{}", it->second);
}

// Releases the device's held button, if it is the owner; a failed release keeps the ownership.
Status release_owner_button(TrackpadWorkerState& s, const std::string& token) {
  if (s.button_owner != token) return {};
  if (s.held_button) {
    if (auto r = set_trackpad_button(s, *s.held_button, false); !r) return r;
  }
  s.held_button.reset();
  s.button_owner.reset();
  return {};
}

void start_two_finger_scroll(TrackpadWorkerState& s) {
  motion_reset(s);
  if (s.momentum_active) scroll_reset(s);
  s.scroll_contact_active = true;
  s.momentum_active = false;
  s.momentum_ticks = 0;
}

Status apply_contact(TrackpadWorkerState& s, const trackpad_event::Contact& c, const std::string& token) {
  if (auto r = release_owner_button(s, token); !r) return r;
  if (c.active) {
    const unsigned fingers = c.fingers.value_or(1);
    if (fingers >= 1) {
      auto placed = place_second_screen_cursor(s, token);
      if (!placed) return fail(placed.error());
      if (*placed) full_reset(s);
    }
    if (fingers <= 1) {
      scroll_reset(s);
      s.motion_active = true;
    } else {
      start_two_finger_scroll(s);
    }
    return {};
  }
  if (c.fingers.value_or(0) >= 2) {
    start_two_finger_scroll(s);
    return {};
  }
  motion_reset(s);
  return start_scroll_fling(s, c.dx, c.dy);
}

Status apply_button(TrackpadWorkerState& s, const trackpad_event::Button& b, const std::string& token) {
  if (auto r = flush_trackpad_motion(s); !r) return r;
  if (!b.active) {
    if (s.held_button != b.button || s.button_owner != token) return {};
    if (auto r = set_trackpad_button(s, b.button, false); !r) return r;
    s.held_button.reset();
    s.button_owner.reset();
    return {};
  }
  full_reset(s);
  if (s.held_button == b.button && s.button_owner == token) return {};
  if (s.button_owner) {
    if (s.held_button) {
      if (auto r = set_trackpad_button(s, *s.held_button, false); !r) return r;
    }
    const std::string previous = *s.button_owner;
    s.held_button.reset();
    s.button_owner.reset();
    s.env.log("[sablecrest] released stale trackpad button owned by " + describe_device(s, previous));
  }
  if (auto r = set_trackpad_button(s, b.button, true); !r) return r;
  s.held_button = b.button;
  s.button_owner = token;
  return {};
}

Status apply_gesture(TrackpadWorkerState& s, const trackpad_event::SystemGesture& g, const std::string& token) {
  if (auto r = flush_trackpad_motion(s); !r) return r;
  if (auto r = release_owner_button(s, token); !r) return r;
  full_reset(s);
  return s.env.request_system_gesture_key(g.gesture == TrackpadGesture::space_left ? "system_space_left"
                                                                                   : "system_space_right");
}

}  // namespace

Status apply_trackpad_event(TrackpadWorkerState& s, const QueuedTrackpadEvent& item) {
  const std::string& token = item.owner_token;
  s.event_queued_at = item.queued_at;
  if (std::holds_alternative<trackpad_event::Reset>(item.event)) {
    if (auto r = release_owner_button(s, token); !r) return r;
    full_reset(s);
    s.sequence_windows.erase(token);
    return {};
  }
  if (!accept_trackpad_sequence(s, item)) return {};
  return std::visit(
      [&](const auto& e) -> Status {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, trackpad_event::Move>) {
          return apply_trackpad_move(s, e);
        } else if constexpr (std::is_same_v<E, trackpad_event::Scroll>) {
          return apply_trackpad_scroll(s, e);
        } else if constexpr (std::is_same_v<E, trackpad_event::Click>) {
          if (auto r = flush_trackpad_motion(s); !r) return r;
          return click_trackpad_button(s, e.button);
        } else if constexpr (std::is_same_v<E, trackpad_event::Button>) {
          return apply_button(s, e, token);
        } else if constexpr (std::is_same_v<E, trackpad_event::Contact>) {
          return apply_contact(s, e, token);
        } else if constexpr (std::is_same_v<E, trackpad_event::SystemGesture>) {
          return apply_gesture(s, e, token);
        } else {
          return {};
        }
      },
      item.event);
}

Result<platform::PointerSimulator*> fallback_injector(TrackpadWorkerState& s) {
  if (!s.fallback) {
    auto created = s.env.create_fallback_injector();
    if (!created) return fail("trackpad unavailable: " + created.error());
    s.fallback = std::move(*created);
  }
  return s.fallback.get();
}

Status fallback_scroll(platform::PointerSimulator& injector, std::int32_t steps, platform::ScrollAxis axis) {
  return injector.scroll(steps, axis);
}

Status set_trackpad_button(TrackpadWorkerState& s, TrackpadButton button, bool down) {
  const MouseRecord record = button_record(button, down);
  if (send_mouse_inputs(*s.env.mouse, {&record, 1}, s.injection_notice)) return {};
  auto injector = fallback_injector(s);
  if (!injector) return fail(injector.error());
  auto r = down ? (*injector)->press(pointer_button(button)) : (*injector)->release(pointer_button(button));
  if (!r) return fail("button state failed: " + r.error());
  return {};
}

Status click_trackpad_button(TrackpadWorkerState& s, TrackpadButton button) {
  const MouseRecord records[] = {button_record(button, true), button_record(button, false)};
  if (send_mouse_inputs(*s.env.mouse, records, s.injection_notice)) return {};
  auto injector = fallback_injector(s);
  if (!injector) return fail(injector.error());
  if (auto r = (*injector)->click(pointer_button(button)); !r) return fail("click failed: " + r.error());
  return {};
}

Result<bool> place_second_screen_cursor(TrackpadWorkerState& s, const std::string& token) {
  const auto session = s.env.second_screen_session_status(token);
  if (!session || !session->is_active) return false;
  std::uint32_t display_id = 100;
  if (session->display_mode != "mirror") {
    if (!session->display_id) return false;
    display_id = *session->display_id;
  }
  const auto rect = s.env.enumerate_displays(display_id);
  if (!rect) return false;
  auto cursor = s.env.mouse->cursor_position();
  if (!cursor) return fail("Could not read Second Screen cursor: " + cursor.error());
  const std::int64_t left = rect->left, top = rect->top, width = rect->width, height = rect->height;
  if (width == 0 || height == 0) return false;
  if (left <= cursor->x && cursor->x < left + width && top <= cursor->y && cursor->y < top + height) return false;
  auto saturate = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  if (auto r =
          set_cursor_position(*s.env.mouse, s.injection_notice, saturate(left + width / 2), saturate(top + height / 2));
      !r) {
    return fail(r.error());
  }
  if (s.env.usb_input_diagnostics && s.env.usb_input_diagnostics()) {
    s.env.log("[korvanet-usb-input] Second Screen contact requested stream-display cursor placement");
  }
  return true;
}

TrackpadInbox::Wait QueueTrackpadInbox::wait_until(TrackpadTime deadline) {
  if (auto item = receiver_.try_recv()) return {std::move(item), false};
  // Not a waiter on the queue meanwhile: a sender's notification then costs it no system call.
  std::this_thread::sleep_until(deadline);
  auto [item, timed_out] = receiver_.recv_timeout(TrackpadClock::duration::zero());
  if (item) return {std::move(item), false, true};
  return {std::nullopt, !timed_out};
}

TrackpadInbox::Wait QueueTrackpadInbox::wait() {
  auto item = receiver_.recv();
  if (item) return {std::move(item), false};
  return {std::nullopt, true};
}

bool trackpad_tick_is_idle(const TrackpadWorkerState& s) {
  // Exactly the states in which flush_trackpad_motion and flush_trackpad_scroll change nothing.
  const bool motion_idle =
      !s.motion_active || (s.motion_spread == 0 && s.pending_motion.x == 0 && s.pending_motion.y == 0);
  const bool scroll_idle = s.pending_scroll.x == 0 && s.pending_scroll.y == 0 && !s.momentum_active &&
                           (!s.scroll_contact_active || (s.scroll_velocity.x == 0 && s.scroll_velocity.y == 0));
  return motion_idle && scroll_idle;
}

void run_trackpad_loop(TrackpadInbox& inbox, TrackpadTarget& target, const std::function<void(std::string_view)>& log) {
  auto report = [&](const Status& r) {
    if (!r) log("[sablecrest] trackpad worker failed: " + r.error());
  };
  TrackpadTime next_tick = inbox.now();
  for (;;) {
    const TrackpadTime now = inbox.now();
    if (now >= next_tick) {
      report(target.tick());
      next_tick += kTrackpadTick;
      // After a stall the schedule restarts from now instead of running the missed ticks.
      if (next_tick < now) next_tick = now + kTrackpadTick;
      continue;
    }
    // With nothing pending, ticks would change nothing: sleep until an item comes. The schedule
    // then restarts from the wake, as after a stall.
    auto wait = target.idle() ? inbox.wait() : inbox.wait_until(next_tick);
    if (!wait.item) {
      if (!wait.closed) continue;
      report(target.tick());
      return;
    }
    report(target.apply(*wait.item));
    for (int i = 1; i < kTrackpadItemsPerWake; ++i) {
      if (!wait.held && inbox.now() >= next_tick) break;
      auto item = inbox.try_take();
      if (!item) break;
      report(target.apply(*item));
    }
  }
}

void trackpad_worker_main(TrackpadReceiver receiver, TrackpadEnvironment environment) {
  platform::use_fine_timer_resolution();
  (void)platform::raise_thread_priority();
  QueueTrackpadInbox inbox(std::move(receiver));
  TrackpadEngine engine(std::move(environment));
  run_trackpad_loop(inbox, engine, [](std::string_view line) { log_line(line); });
}

Status TrackpadWorker::start(TrackpadEnvironment environment) {
  auto [sender, receiver] = make_queue<QueuedTrackpadEvent>(kTrackpadQueueCapacity);
  auto started = thread_.start(
      "korvanet-trackpad",
      [receiver = std::move(receiver), environment = std::move(environment)]() mutable {
        trackpad_worker_main(std::move(receiver), std::move(environment));
      },
      [sender] { sender.close(); });
  if (!started) return started;
  sender_ = std::move(sender);
  return {};
}

}  // namespace korvanet::input
