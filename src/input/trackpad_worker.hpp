// The trackpad worker: one thread applies every device's trackpad events in sequence order and,
// on a 4 ms tick, turns the pending pointer motion and scrolling into mouse input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/result.hpp"
#include "input/system_gesture.hpp"
#include "input/trackpad_event.hpp"
#include "input/trackpad_injection.hpp"
#include "platform/mouse.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::input {

using TrackpadClock = std::chrono::steady_clock;
using TrackpadTime = TrackpadClock::time_point;

inline constexpr std::chrono::milliseconds kTrackpadTick{4};
inline constexpr int kTrackpadItemsPerWake = 64;

// What the second-screen session of a device tells the trackpad.
struct SecondScreenSessionView {
  bool is_active = false;
  std::string display_mode;
  std::optional<std::uint32_t> display_id;
};

// Everything the worker reaches outside its own state, so tests can run it against fakes and a
// manual clock.
struct TrackpadEnvironment {
  platform::Mouse* mouse = nullptr;
  std::function<Result<std::unique_ptr<platform::PointerSimulator>>()> create_fallback_injector;
  std::function<TrackpadTime()> now;
  // The device's second-screen session and a display id's rectangle; none when unknown.
  std::function<std::optional<SecondScreenSessionView>(const std::string& token)> second_screen_session_status;
  std::function<std::optional<platform::ScreenRect>(std::uint32_t display_id)> enumerate_displays;
  std::function<Status(const std::string& name)> request_system_gesture_key;
  // How a device is named in diagnostics; never its token. Empty: the worker numbers devices.
  std::function<std::string(const std::string& token)> describe_device;
  std::function<void(std::string_view line)> log;
  std::function<bool()> usb_input_diagnostics;
  std::pair<double, double> default_scroll_signs{1.0, -1.0};
};

// The desktop's own mouse, clock, diagnostics and the system-gesture worker's queue (none:
// gestures answer "trackpad system-key worker unavailable"); the second-screen lookups answer
// none until that subsystem provides them.
TrackpadEnvironment default_trackpad_environment(std::shared_ptr<SystemGestureQueue> gestures);

// Per-device sequence tracking: the highest accepted number (0: none yet) and a bit per number
// below it (bit i: highest - i was accepted).
struct TrackpadSequenceWindow {
  std::uint64_t highest = 0;
  std::uint64_t seen = 0;
};

struct Vec2 {
  double x = 0;
  double y = 0;
};

// Owned by the worker thread alone. Invariant: button_owner is set exactly when held_button is.
struct TrackpadWorkerState {
  explicit TrackpadWorkerState(TrackpadEnvironment environment);

  TrackpadEnvironment env;
  std::unique_ptr<platform::PointerSimulator> fallback;
  InjectionNotice injection_notice;
  std::optional<std::string> button_owner;
  std::optional<TrackpadButton> held_button;
  std::unordered_map<std::string, TrackpadSequenceWindow> sequence_windows;

  std::optional<TrackpadTime> last_move_at;
  Vec2 pending_motion;
  Vec2 subpixel_remainder;
  double frame_interval = 1.0 / 60.0;
  double optical_gain = 3.0;
  std::uint8_t motion_spread = 0;
  bool motion_active = false;

  std::optional<TrackpadTime> last_scroll_at;
  Vec2 pending_scroll;
  Vec2 scroll_velocity;
  Vec2 scroll_remainder;
  std::pair<double, double> scroll_signs;
  std::uint8_t scroll_budget = 0;
  std::uint8_t scroll_spread = 0;
  std::uint16_t momentum_ticks = 0;
  bool scroll_contact_active = false;
  bool momentum_active = false;

  // When the item being applied was queued, if it was stamped: moves and scrolls are timed by it.
  std::optional<TrackpadTime> event_queued_at;

  // Diagnostic numbers of devices when env.describe_device is empty.
  std::unordered_map<std::string, std::uint64_t> device_numbers;
};

// The instant the event being applied counts as arriving at: its queue stamp, else the clock now.
TrackpadTime trackpad_event_time(const TrackpadWorkerState& state);

void motion_reset(TrackpadWorkerState& state);
void scroll_reset(TrackpadWorkerState& state);
void full_reset(TrackpadWorkerState& state);

// The sequence check: true when the event is to be applied (updates the device's window).
bool accept_trackpad_sequence(TrackpadWorkerState& state, const QueuedTrackpadEvent& item);

Status apply_trackpad_event(TrackpadWorkerState& state, const QueuedTrackpadEvent& item);

// The tick: the pointer step, then flush_trackpad_scroll.
Status flush_trackpad_motion(TrackpadWorkerState& state);
Status flush_trackpad_scroll(TrackpadWorkerState& state);
Status start_scroll_fling(TrackpadWorkerState& state, double x, double y);

// True when a tick would change nothing: no pointer step or scroll pending, no momentum running.
bool trackpad_tick_is_idle(const TrackpadWorkerState& state);

// The Move and Scroll branches of apply_trackpad_event.
Status apply_trackpad_move(TrackpadWorkerState& state, const trackpad_event::Move& move);
Status apply_trackpad_scroll(TrackpadWorkerState& state, const trackpad_event::Scroll& scroll);

// Injection with the fallback injector behind it.
Result<platform::PointerSimulator*> fallback_injector(TrackpadWorkerState& state);
Status fallback_scroll(platform::PointerSimulator& injector, std::int32_t steps, platform::ScrollAxis axis);
Status set_trackpad_button(TrackpadWorkerState& state, TrackpadButton button, bool down);
Status click_trackpad_button(TrackpadWorkerState& state, TrackpadButton button);
// True when it moved the cursor onto the display the device streams as its second screen.
Result<bool> place_second_screen_cursor(TrackpadWorkerState& state, const std::string& token);

// The worker loop, written against its inputs so that a manual clock can drive it.
class TrackpadInbox {
 public:
  struct Wait {
    std::optional<QueuedTrackpadEvent> item;
    bool closed = false;  // no item and none will come
    // The item was left queued until the deadline: it and those queued behind it (at most 64 in
    // all) are applied before the tick that falls due, as if each had been applied on arrival.
    bool held = false;
  };
  virtual ~TrackpadInbox() = default;
  virtual TrackpadTime now() = 0;
  // The next item, waiting at most until `deadline`.
  virtual Wait wait_until(TrackpadTime deadline) = 0;
  // The next item, waiting as long as it takes.
  virtual Wait wait() { return wait_until(TrackpadTime::max()); }
  virtual std::optional<QueuedTrackpadEvent> try_take() = 0;
};

class TrackpadTarget {
 public:
  virtual ~TrackpadTarget() = default;
  virtual Status apply(const QueuedTrackpadEvent& item) = 0;
  virtual Status tick() = 0;
  // True when a tick now would do nothing; the loop then sleeps until the next item.
  virtual bool idle() { return false; }
};

// The queue's receiving end on the steady clock. A wait with a deadline takes an item already
// queued, else sleeps to the deadline without waiting on the queue, so that senders do not wake a
// worker that ticks anyway for each event, and then takes what came meanwhile as held. Only the
// wait without a deadline (nothing pending) is woken by the next item.
class QueueTrackpadInbox final : public TrackpadInbox {
 public:
  explicit QueueTrackpadInbox(TrackpadReceiver receiver) : receiver_(std::move(receiver)) {}
  TrackpadTime now() override { return TrackpadClock::now(); }
  Wait wait_until(TrackpadTime deadline) override;
  Wait wait() override;
  std::optional<QueuedTrackpadEvent> try_take() override { return receiver_.try_recv(); }

 private:
  TrackpadReceiver receiver_;
};

// The worker state as a loop target.
class TrackpadEngine final : public TrackpadTarget {
 public:
  explicit TrackpadEngine(TrackpadEnvironment environment) : state_(std::move(environment)) {}
  Status apply(const QueuedTrackpadEvent& item) override { return apply_trackpad_event(state_, item); }
  Status tick() override { return flush_trackpad_motion(state_); }
  bool idle() override { return trackpad_tick_is_idle(state_); }
  TrackpadWorkerState& state() { return state_; }

 private:
  TrackpadWorkerState state_;
};

// Ticks every 4 ms while the target has work pending (sleeping until the next item while it has
// none) and applies at most 64 items per wake until the inbox closes, then ticks once more. Items
// held to the deadline are applied before the tick. Errors go to `log` as
// "[sablecrest] trackpad worker failed: " + text.
void run_trackpad_loop(TrackpadInbox& inbox, TrackpadTarget& target, const std::function<void(std::string_view)>& log);

// The thread body of "korvanet-trackpad".
void trackpad_worker_main(TrackpadReceiver receiver, TrackpadEnvironment environment);

// The thread "korvanet-trackpad" and its bounded queue, owned by whoever builds the companion
// state. stop() closes the queue: the worker applies what is queued, ticks once more and ends.
class TrackpadWorker {
 public:
  Status start(TrackpadEnvironment environment);
  void stop() { thread_.stop(); }
  void join() { thread_.join(); }
  // Empty (every send is refused as closed) until started.
  const TrackpadSender& sender() const { return sender_; }

 private:
  TrackpadSender sender_;
  platform::WorkerThread thread_;
};

}  // namespace korvanet::input
