// Trackpad events as devices send them, and the one queue that feeds the trackpad worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/queue.hpp"
#include "common/result.hpp"

namespace korvanet::input {

enum class TrackpadButton { left, right };
enum class TrackpadGesture { space_left, space_right };

namespace trackpad_event {

// Fingers touching (active) or lifting; dx, dy are the lift velocity (0 when absent).
struct Contact {
  bool active = false;
  std::optional<std::uint8_t> fingers;
  double dx = 0;
  double dy = 0;
  std::optional<std::uint64_t> seq;
};
struct Move {
  double dx = 0;
  double dy = 0;
  std::optional<double> dt;
  std::optional<std::string> profile;
  std::optional<std::uint64_t> seq;
};
struct Scroll {
  double dx = 0;
  double dy = 0;
  std::optional<double> dt;
  std::optional<bool> natural;
  std::optional<std::uint64_t> seq;
};
struct Click {
  TrackpadButton button = TrackpadButton::left;
  std::optional<std::uint64_t> seq;
};
struct Button {
  TrackpadButton button = TrackpadButton::left;
  bool active = false;
  std::optional<std::uint64_t> seq;
};
struct SystemGesture {
  TrackpadGesture gesture = TrackpadGesture::space_left;
  std::optional<std::uint64_t> seq;
};
struct Reset {};

}  // namespace trackpad_event

using TrackpadEvent =
    std::variant<trackpad_event::Contact, trackpad_event::Move, trackpad_event::Scroll, trackpad_event::Click,
                 trackpad_event::Button, trackpad_event::SystemGesture, trackpad_event::Reset>;

// The bearer token of the device that sent an event, shared: copying it copies a pointer, so a
// listener that keeps one per device queues events without copying the text.
class TrackpadOwner {
 public:
  TrackpadOwner() : text_(empty_text()) {}
  TrackpadOwner(std::string token) : text_(std::make_shared<const std::string>(std::move(token))) {}
  TrackpadOwner(const char* token) : TrackpadOwner(std::string(token)) {}

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }

  friend bool operator==(const TrackpadOwner& a, const TrackpadOwner& b) { return a.str() == b.str(); }
  friend bool operator==(const TrackpadOwner& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const TrackpadOwner& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const TrackpadOwner& owner) { return out << owner.str(); }

 private:
  static const std::shared_ptr<const std::string>& empty_text() {
    static const auto text = std::make_shared<const std::string>();
    return text;
  }
  std::shared_ptr<const std::string> text_;
};

// One item of the worker queue: the event, the bearer token of the device that sent it and, when
// send_trackpad_item queued it, the steady-clock instant it did. The worker times a device's moves
// and scrolls by these, so an event it applies at its next tick keeps the device's own pacing.
struct QueuedTrackpadEvent {
  TrackpadEvent event;
  TrackpadOwner owner_token;
  std::optional<std::chrono::steady_clock::time_point> queued_at{};
};

// The worker queue holds at most this many events. Beyond it presses, moves, scrolls, clicks and
// gestures are dropped (stale motion is worthless and a dropped press leaves nothing held), while
// releases (button up, contact lift) and resets are always accepted, so nothing stays held down.
inline constexpr std::size_t kTrackpadQueueCapacity = 1024;

using TrackpadSender = QueueSender<QueuedTrackpadEvent>;
using TrackpadReceiver = QueueReceiver<QueuedTrackpadEvent>;

// Reads the JSON object form ("event" names the variant; other members are ignored).
Result<TrackpadEvent> read_trackpad_event(const nlohmann::json& message);

// The event's "seq", when it has one (Reset never has).
std::optional<std::uint64_t> trackpad_event_seq(const TrackpadEvent& event);

// Button up, contact lift and Reset: the events a full queue still takes.
bool trackpad_event_is_release(const TrackpadEvent& event);

// Queues one item by the drop policy above, stamped with the time: sent, full (dropped) or closed.
SendOutcome send_trackpad_item(const TrackpadSender& sender, QueuedTrackpadEvent item);

// Reads `message` and queues it for the worker without waiting; an event the full queue drops is
// a success. Errors: "invalid trackpad event: " + the reader's error; "trackpad worker
// unavailable: sending on a closed channel".
Status queue_trackpad_event(const TrackpadSender& sender, const nlohmann::json& message,
                            const std::string& owner_token);
// The same for an event already read (the binary datagram's record), without a copy of the token.
Status queue_trackpad_record(const TrackpadSender& sender, const TrackpadEvent& event, const TrackpadOwner& owner);

// Queues a Reset for the device (it releases the device's button and forgets its numbering);
// a closed queue is ignored.
void queue_trackpad_reset(const TrackpadSender& sender, const std::string& owner_token);

}  // namespace korvanet::input
