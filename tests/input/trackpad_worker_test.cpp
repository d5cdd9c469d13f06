// The worker's sequence window, button ownership, contacts, gestures, and its loop and tick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <deque>
#include <numeric>
#include <thread>
#include <tuple>

#include "trackpad_harness.hpp"

namespace korvanet::input {
namespace {

using nlohmann::json;
using platform::MouseRecord;
using testing::TrackpadHarness;

json click(std::uint64_t seq) { return {{"event", "click"}, {"button", "left"}, {"seq", seq}}; }
json move_event(std::optional<std::uint64_t> seq) {
  json m = {{"event", "move"}, {"dx", 1}, {"dy", 0}};
  if (seq) m["seq"] = *seq;
  return m;
}
json button(const char* which, bool active) { return {{"event", "button"}, {"button", which}, {"active", active}}; }

TEST(TrackpadSequence, DropsStaleAndRepeatedNumbers) {
  struct Step {
    json event;
    const char* token;
    bool applied;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"older move is dropped", {{move_event(5), "a", true}, {move_event(7), "a", true}, {move_event(6), "a", false}}},
      {"late click is applied once",
       {{move_event(5), "a", true},
        {move_event(7), "a", true},
        {click(6), "a", true},
        {click(6), "a", false},
        {click(7), "a", false}}},
      {"zero is never accepted", {{move_event(0), "a", false}, {move_event(1), "a", true}}},
      {"devices number apart", {{move_event(100), "a", true}, {move_event(1), "b", true}, {move_event(1), "a", false}}},
      {"restart after a new touch",
       {{move_event(100), "a", true},
        {move_event(1), "a", false},
        {{{"event", "contact"}, {"active", true}, {"fingers", 1}}, "a", true},
        {move_event(1), "a", true}}},
      {"restart after a reset",
       {{move_event(100), "a", true}, {{{"event", "reset"}}, "a", true}, {move_event(1), "a", true}}},
      {"a lift does not restart",
       {{move_event(100), "a", true},
        {{{"event", "contact"}, {"active", false}}, "a", true},
        {move_event(1), "a", false}}},
      {"no number is always applied",
       {{move_event(9), "a", true}, {move_event(std::nullopt), "a", true}, {move_event(9), "a", false}}},
      {"click 64 behind is dropped", {{move_event(100), "a", true}, {click(36), "a", false}, {click(37), "a", true}}},
      {"a jump of 64 or more forgets the window",
       {{move_event(1), "a", true}, {move_event(200), "a", true}, {click(150), "a", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadHarness h;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      auto event = read_trackpad_event(step.event);
      ASSERT_TRUE(event);
      const QueuedTrackpadEvent item{*event, step.token};
      bool applied = true;
      if (std::holds_alternative<trackpad_event::Reset>(*event)) {
        ASSERT_TRUE(apply_trackpad_event(h.state, item));
      } else {
        applied = accept_trackpad_sequence(h.state, item);
      }
      EXPECT_EQ(applied, step.applied) << "step " << i;
    }
  }
}

TEST(TrackpadSequence, DroppedEventsHaveNoEffectAndNoMessage) {
  TrackpadHarness h;
  ASSERT_TRUE(h.apply(click(5)));
  ASSERT_TRUE(h.apply(click(5)));
  ASSERT_TRUE(h.apply(click(0)));
  EXPECT_EQ(h.mouse->calls.size(), 1u);
  EXPECT_TRUE(h.log->empty());
}

const MouseRecord kLeftDown{0, 0, 0, platform::kMouseLeftDown};
const MouseRecord kLeftUp{0, 0, 0, platform::kMouseLeftUp};
const MouseRecord kRightDown{0, 0, 0, platform::kMouseRightDown};
const MouseRecord kRightUp{0, 0, 0, platform::kMouseRightUp};

TEST(TrackpadButtons, OwnershipDecidesWhoReleases) {
  struct Step {
    json event;
    const char* token;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<MouseRecord> records;
    int stale_lines;
    std::optional<std::string> owner;
  };
  const json touch = {{"event", "contact"}, {"active", true}, {"fingers", 1}};
  const Case cases[] = {
      {"another device takes the press over",
       {{button("left", true), "A"}, {button("left", true), "B"}, {button("left", false), "A"}},
       {kLeftDown, kLeftUp, kLeftDown},
       1,
       "B"},
      {"the owner switches buttons",
       {{button("left", true), "A"}, {button("right", true), "A"}},
       {kLeftDown, kLeftUp, kRightDown},
       1,
       "A"},
      {"repeated press holds", {{button("left", true), "A"}, {button("left", true), "A"}}, {kLeftDown}, 0, "A"},
      {"release of the other button does nothing",
       {{button("left", true), "A"}, {button("right", false), "A"}},
       {kLeftDown},
       0,
       "A"},
      {"owner's release",
       {{button("right", true), "A"}, {button("right", false), "A"}},
       {kRightDown, kRightUp},
       0,
       std::nullopt},
      {"owner's contact releases", {{button("left", true), "A"}, {touch, "A"}}, {kLeftDown, kLeftUp}, 0, std::nullopt},
      {"another device's contact does not", {{button("left", true), "A"}, {touch, "B"}}, {kLeftDown}, 0, "A"},
      {"owner's reset releases",
       {{button("left", true), "A"}, {{{"event", "reset"}}, "A"}},
       {kLeftDown, kLeftUp},
       0,
       std::nullopt},
      {"clicks ignore ownership",
       {{button("left", true), "A"}, {{{"event", "click"}, {"button", "left"}}, "B"}},
       {kLeftDown, kLeftDown, kLeftUp},
       0,
       "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadHarness h;
    for (const auto& step : c.steps) ASSERT_TRUE(h.apply(step.event, step.token));
    EXPECT_EQ(h.mouse->records(), c.records);
    const auto stale = std::count_if(h.log->begin(), h.log->end(), [](const std::string& line) {
      return line.starts_with("[sablecrest] released stale trackpad button owned by ");
    });
    EXPECT_EQ(stale, c.stale_lines);
    EXPECT_EQ(h.state.button_owner, c.owner);
    EXPECT_EQ(h.state.held_button.has_value(), c.owner.has_value());
  }
}

TEST(TrackpadButtons, StaleLineNamesTheDeviceNotItsToken) {
  TrackpadHarness h;
  ASSERT_TRUE(h.apply(button("left", true), "secret-token-A"));
  ASSERT_TRUE(h.apply(button("left", true), "secret-token-B"));
  ASSERT_EQ(h.log->size(), 1u);
  EXPECT_EQ(h.log->front(), "[sablecrest] released stale trackpad button owned by trackpad device #1");

  TrackpadHarness named;
  named.state.env.describe_device = [](const std::string&) { return std::string("Pixel 8"); };
  ASSERT_TRUE(named.apply(button("left", true), "secret-token-A"));
  ASSERT_TRUE(named.apply(button("left", true), "secret-token-B"));
  EXPECT_EQ(named.log->front(), "[sablecrest] released stale trackpad button owned by Pixel 8");
}

TEST(TrackpadButtons, FailedReleaseKeepsOwnershipForARetry) {
  TrackpadHarness h;
  ASSERT_TRUE(h.apply(button("left", true), "A"));
  h.mouse->refuse = [](const MouseRecord&) { return true; };
  *h.fallback_error = "blocked";
  auto r = h.apply(button("left", false), "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "button state failed: blocked");
  EXPECT_EQ(h.state.button_owner, "A");
  h.mouse->refuse = nullptr;
  ASSERT_TRUE(h.apply({{"event", "reset"}}, "A"));
  EXPECT_FALSE(h.state.button_owner);
  EXPECT_EQ(h.mouse->records(), (std::vector<MouseRecord>{kLeftDown, kLeftUp}));
}

TEST(TrackpadButtons, RefusedRecordsUseTheFallback) {
  TrackpadHarness h;
  h.mouse->refuse = [](const MouseRecord&) { return true; };
  ASSERT_TRUE(h.apply(button("right", true), "A"));
  ASSERT_TRUE(h.apply({{"event", "click"}, {"button", "left"}}, "A"));
  EXPECT_EQ(*h.fallback_actions, (std::vector<std::string>{"press right", "click left"}));
  EXPECT_EQ(h.state.button_owner, "A");
  *h.fallback_error = "blocked";
  h.state.fallback.reset();
  auto r = h.apply({{"event", "click"}, {"button", "left"}}, "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "click failed: blocked");
}

TEST(TrackpadButtons, TwoClicksInjectTwoRecordsEach) {
  TrackpadHarness h;
  ASSERT_TRUE(h.apply({{"event", "click"}, {"button", "right"}}));
  ASSERT_TRUE(h.apply({{"event", "click"}, {"button", "right"}}));
  ASSERT_EQ(h.mouse->calls.size(), 2u);
  for (const auto& call : h.mouse->calls) EXPECT_EQ(call, (std::vector<MouseRecord>{kRightDown, kRightUp}));
}

TEST(TrackpadGestures, GestureFlushesReleasesResetsAndRequestsTheKey) {
  TrackpadHarness h;
  ASSERT_TRUE(h.apply(button("left", true), "A"));
  ASSERT_TRUE(h.apply({{"event", "scroll"}, {"dx", 0}, {"dy", 40}, {"dt", 1.0 / 60}}, "A"));
  ASSERT_TRUE(h.apply({{"event", "system_gesture"}, {"gesture", "space_right"}}, "A"));
  EXPECT_EQ(*h.gestures, (std::vector<std::string>{"system_space_right"}));
  EXPECT_EQ(h.mouse->records(), (std::vector<MouseRecord>{kLeftDown, {0, 0, 24, platform::kMouseWheel}, kLeftUp}));
  EXPECT_FALSE(h.state.button_owner);
  EXPECT_FALSE(h.state.scroll_contact_active);
  ASSERT_TRUE(h.apply({{"event", "system_gesture"}, {"gesture", "space_left"}}, "B"));
  EXPECT_EQ(h.gestures->back(), "system_space_left");
}

TEST(TrackpadContacts, SecondScreenCursorPlacement) {
  TrackpadHarness h;
  *h.display = platform::ScreenRect{0, 0, 1920, 1080};
  h.mouse->cursor = platform::ScreenPoint{2500, 300};  // on another monitor
  *h.session = SecondScreenSessionView{true, "mirror", std::nullopt};
  auto placed = place_second_screen_cursor(h.state, "A");
  ASSERT_TRUE(placed);
  EXPECT_TRUE(*placed);
  EXPECT_EQ(h.mouse->placements, (std::vector<platform::ScreenPoint>{{960, 540}}));
  placed = place_second_screen_cursor(h.state, "A");
  ASSERT_TRUE(placed);
  EXPECT_FALSE(*placed);

  struct Case {
    const char* name;
    std::optional<SecondScreenSessionView> session;
  };
  const Case never[] = {
      {"no session", std::nullopt},
      {"inactive", SecondScreenSessionView{false, "mirror", std::nullopt}},
      {"extended without a display id", SecondScreenSessionView{true, "extended", std::nullopt}},
      {"unknown display", SecondScreenSessionView{true, "extended", 101}},
  };
  for (const auto& c : never) {
    SCOPED_TRACE(c.name);
    TrackpadHarness other;
    *other.display = platform::ScreenRect{0, 0, 1920, 1080};
    other.mouse->cursor = platform::ScreenPoint{2500, 300};
    *other.session = c.session;
    ASSERT_TRUE(other.apply({{"event", "contact"}, {"active", true}, {"fingers", 1}}, "A"));
    EXPECT_TRUE(other.mouse->placements.empty());
  }

  TrackpadHarness unreadable;
  *unreadable.display = platform::ScreenRect{0, 0, 1920, 1080};
  *unreadable.session = SecondScreenSessionView{true, "mirror", std::nullopt};
  unreadable.mouse->cursor = fail("The handle is invalid.");
  auto r = unreadable.apply({{"event", "contact"}, {"active", true}}, "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not read Second Screen cursor: The handle is invalid.");
}

TEST(TrackpadContacts, ContactPicksPointerOrScrolling) {
  TrackpadHarness h;
  ASSERT_TRUE(h.apply({{"event", "move"}, {"dx", 10}, {"dy", 0}, {"dt", 1.0 / 60}}));
  ASSERT_TRUE(h.apply({{"event", "contact"}, {"active", true}, {"fingers", 2}}));
  EXPECT_FALSE(h.state.motion_active);
  EXPECT_TRUE(h.state.scroll_contact_active);
  EXPECT_EQ(h.state.pending_motion.x, 0.0);
  ASSERT_TRUE(h.apply({{"event", "contact"}, {"active", true}, {"fingers", 1}}));
  EXPECT_TRUE(h.state.motion_active);
  EXPECT_FALSE(h.state.scroll_contact_active);
}

// An inbox driven by a manual clock: items arrive at given times, waiting jumps the clock.
class ScriptedInbox final : public TrackpadInbox {
 public:
  struct Arrival {
    std::chrono::microseconds at;
    QueuedTrackpadEvent item;
  };
  ScriptedInbox(std::shared_ptr<TrackpadTime> clock, std::vector<Arrival> arrivals, std::chrono::microseconds close_at,
                std::chrono::microseconds take_cost = {})
      : clock_(std::move(clock)),
        arrivals_(arrivals.begin(), arrivals.end()),
        close_at_(close_at),
        take_cost_(take_cost) {}

  TrackpadTime now() override { return *clock_; }
  Wait wait_until(TrackpadTime deadline) override {
    if (!arrivals_.empty() && at(arrivals_.front()) <= deadline) {
      *clock_ = std::max(*clock_, at(arrivals_.front()));
      return {take(), false};
    }
    if (arrivals_.empty() && TrackpadTime(close_at_) <= deadline) {
      *clock_ = std::max(*clock_, TrackpadTime(close_at_));
      return {std::nullopt, true};
    }
    *clock_ = deadline;
    return {};
  }
  std::optional<QueuedTrackpadEvent> try_take() override {
    if (arrivals_.empty() || at(arrivals_.front()) > *clock_) return std::nullopt;
    return take();
  }

 private:
  static TrackpadTime at(const Arrival& a) { return TrackpadTime(a.at); }
  QueuedTrackpadEvent take() {
    auto item = std::move(arrivals_.front().item);
    arrivals_.pop_front();
    *clock_ += take_cost_;
    return item;
  }
  std::shared_ptr<TrackpadTime> clock_;
  std::deque<Arrival> arrivals_;
  std::chrono::microseconds close_at_;
  std::chrono::microseconds take_cost_;
};

// Records "tick@<us>" and "apply@<us>" in order.
class RecordingTarget final : public TrackpadTarget {
 public:
  explicit RecordingTarget(std::shared_ptr<TrackpadTime> clock) : clock_(std::move(clock)) {}
  std::vector<std::string> trace;
  Status apply(const QueuedTrackpadEvent&) override {
    trace.push_back("apply@" + stamp());
    return {};
  }
  Status tick() override {
    trace.push_back("tick@" + stamp());
    if (trace.size() == 2) return fail("refused");
    return {};
  }

 private:
  std::string stamp() {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(clock_->time_since_epoch()).count());
  }
  std::shared_ptr<TrackpadTime> clock_;
};

QueuedTrackpadEvent reset_item() { return {trackpad_event::Reset{}, "a"}; }

TEST(TrackpadLoop, TicksEvery4msWithoutEventsAndOnceMoreAtClose) {
  auto clock = std::make_shared<TrackpadTime>();
  ScriptedInbox inbox(clock, {}, std::chrono::microseconds(10'000));
  RecordingTarget target(clock);
  std::vector<std::string> log;
  run_trackpad_loop(inbox, target, [&](std::string_view line) { log.emplace_back(line); });
  EXPECT_EQ(target.trace, (std::vector<std::string>{"tick@0", "tick@4000", "tick@8000", "tick@10000"}));
  EXPECT_EQ(log, (std::vector<std::string>{"[sablecrest] trackpad worker failed: refused"}));
}

TEST(TrackpadLoop, AFloodCannotStarveTheTick) {
  auto clock = std::make_shared<TrackpadTime>();
  std::vector<ScriptedInbox::Arrival> arrivals;
  for (int i = 0; i < 70; ++i) arrivals.push_back({std::chrono::microseconds(3'000), reset_item()});
  // Each item takes 20 us to take, so the tick falls due after 50 of them.
  ScriptedInbox inbox(clock, std::move(arrivals), std::chrono::microseconds(9'000), std::chrono::microseconds(20));
  RecordingTarget target(clock);
  run_trackpad_loop(inbox, target, [](std::string_view) {});
  const auto second_tick = std::find(target.trace.begin() + 1, target.trace.end(), "tick@4000");
  ASSERT_NE(second_tick, target.trace.end());
  EXPECT_EQ(
      std::count_if(target.trace.begin(), second_tick, [](const std::string& s) { return s.starts_with("apply"); }),
      50);
  EXPECT_EQ(std::count_if(target.trace.begin(), target.trace.end(),
                          [](const std::string& s) { return s.starts_with("apply"); }),
            70);
}

TEST(TrackpadLoop, AtMost64ItemsPerWake) {
  auto clock = std::make_shared<TrackpadTime>();
  std::vector<ScriptedInbox::Arrival> arrivals;
  for (int i = 0; i < 70; ++i) arrivals.push_back({std::chrono::microseconds(1'000), reset_item()});
  struct CountingInbox final : TrackpadInbox {
    ScriptedInbox& inner;
    int waits = 0;
    explicit CountingInbox(ScriptedInbox& i) : inner(i) {}
    TrackpadTime now() override { return inner.now(); }
    Wait wait_until(TrackpadTime d) override {
      ++waits;
      return inner.wait_until(d);
    }
    std::optional<QueuedTrackpadEvent> try_take() override { return inner.try_take(); }
  };
  ScriptedInbox scripted(clock, std::move(arrivals), std::chrono::microseconds(2'000));
  CountingInbox inbox(scripted);
  RecordingTarget target(clock);
  run_trackpad_loop(inbox, target, [](std::string_view) {});
  // Two wakes for the 70 items (64 + 6), one that sees the close.
  EXPECT_EQ(inbox.waits, 3);
}

TEST(TrackpadLoop, AfterAStallTheScheduleRestartsFromNow) {
  auto clock = std::make_shared<TrackpadTime>();
  struct StallingTarget final : TrackpadTarget {
    std::shared_ptr<TrackpadTime> clock;
    std::vector<long> ticks;
    Status apply(const QueuedTrackpadEvent&) override {
      *clock += std::chrono::microseconds(13'000);  // a long stall
      return {};
    }
    Status tick() override {
      ticks.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clock->time_since_epoch()).count());
      return {};
    }
  } target;
  target.clock = clock;
  ScriptedInbox inbox(clock, {{std::chrono::microseconds(1'000), reset_item()}}, std::chrono::microseconds(20'000));
  run_trackpad_loop(inbox, target, [](std::string_view) {});
  EXPECT_EQ(target.ticks, (std::vector<long>{0, 14'000, 18'000, 20'000}));
}

TEST(TrackpadLoop, SleepsWithoutTicksWhileNothingIsPending) {
  auto clock = std::make_shared<TrackpadTime>();
  // Each applied item leaves two ticks of work; idle otherwise.
  struct PendingTarget final : TrackpadTarget {
    std::shared_ptr<TrackpadTime> clock;
    int pending = 0;
    std::vector<std::string> trace;
    std::string stamp() const {
      return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(clock->time_since_epoch()).count());
    }
    Status apply(const QueuedTrackpadEvent&) override {
      trace.push_back("apply@" + stamp());
      pending = 2;
      return {};
    }
    Status tick() override {
      trace.push_back("tick@" + stamp());
      if (pending > 0) --pending;
      return {};
    }
    bool idle() override { return pending == 0; }
  } target;
  target.clock = clock;
  ScriptedInbox inbox(clock, {{std::chrono::microseconds(10'000), reset_item()}}, std::chrono::microseconds(30'000));
  run_trackpad_loop(inbox, target, [](std::string_view) {});
  // The pending work ticks on the 4 ms schedule, restarted from the wake; the close still ticks.
  EXPECT_EQ(target.trace,
            (std::vector<std::string>{"tick@0", "apply@10000", "tick@10000", "tick@14000", "tick@30000"}));
}

// Items that waited in the queue until the deadline come as held: up to 64 of them are applied
// before the tick that falls due, the rest after it.
TEST(TrackpadLoop, HeldItemsGoBeforeTheTickThatFallsDue) {
  auto clock = std::make_shared<TrackpadTime>();
  struct HoldingInbox final : TrackpadInbox {
    std::shared_ptr<TrackpadTime> clock;
    std::deque<QueuedTrackpadEvent> items;  // all queued at 1 ms
    TrackpadTime queued = TrackpadTime(std::chrono::microseconds(1'000));
    TrackpadTime closes = TrackpadTime(std::chrono::microseconds(6'000));
    TrackpadTime now() override { return *clock; }
    Wait wait_until(TrackpadTime deadline) override {
      if (!items.empty() && *clock >= queued) return {take(), false};
      if (!items.empty() && queued <= deadline) {
        *clock = deadline;
        return {take(), false, true};
      }
      *clock = std::max(*clock, std::min(deadline, closes));
      return {std::nullopt, *clock == closes};
    }
    std::optional<QueuedTrackpadEvent> try_take() override {
      if (items.empty() || *clock < queued) return std::nullopt;
      return take();
    }
    QueuedTrackpadEvent take() {
      auto item = std::move(items.front());
      items.pop_front();
      return item;
    }
  } inbox;
  inbox.clock = clock;
  for (int i = 0; i < 70; ++i) inbox.items.push_back(reset_item());
  RecordingTarget target(clock);
  run_trackpad_loop(inbox, target, [](std::string_view) {});
  std::vector<std::string> expected = {"tick@0"};
  expected.insert(expected.end(), 64, "apply@4000");
  expected.push_back("tick@4000");
  expected.insert(expected.end(), 6, "apply@4000");
  expected.push_back("tick@6000");
  EXPECT_EQ(target.trace, expected);
}

// The queue's own inbox: an item already queued is taken at once, not held; an empty queue gives
// nothing at the deadline, a closed one says so.
TEST(TrackpadLoop, QueueInboxTakesWhatIsQueuedAndSeesTheClose) {
  struct Case {
    bool queued;
    bool closed;
    bool item;
    bool says_closed;
  };
  for (const Case c : {Case{true, false, true, false}, Case{false, false, false, false}, Case{false, true, false, true},
                       Case{true, true, true, false}}) {
    auto [sender, receiver] = make_queue<QueuedTrackpadEvent>(kTrackpadQueueCapacity);
    QueueTrackpadInbox inbox(std::move(receiver));
    if (c.queued) {
      ASSERT_EQ(send_trackpad_item(sender, reset_item()), SendOutcome::sent);
    }
    if (c.closed) sender.close();
    const auto deadline = c.item ? TrackpadTime::max() : inbox.now();
    const auto wait = inbox.wait_until(deadline);
    EXPECT_EQ(wait.item.has_value(), c.item) << c.queued << c.closed;
    EXPECT_EQ(wait.closed, c.says_closed) << c.queued << c.closed;
    EXPECT_FALSE(wait.held);
  }
}

// The queue's own inbox on a real thread: whatever is sent while the worker sleeps to its tick,
// while it waits for the next item, or just before the queue closes is applied once, in order,
// before the last tick.
TEST(TrackpadLoop, QueueInboxLosesNothingBetweenTicksOrAtTheClose) {
  // Each applied item leaves `work` ticks pending: 0 keeps the worker waiting on the queue, a
  // large number keeps it sleeping to its ticks, 1 takes it back and forth between the two.
  struct CountingTarget final : TrackpadTarget {
    int work = 0;
    int pending = 0;
    std::vector<std::uint64_t> applied;
    bool tick_after_last_apply = false;
    Status apply(const QueuedTrackpadEvent& item) override {
      applied.push_back(trackpad_event_seq(item.event).value_or(0));
      pending = work;
      tick_after_last_apply = false;
      return {};
    }
    Status tick() override {
      if (pending > 0) --pending;
      tick_after_last_apply = true;
      return {};
    }
    bool idle() override { return pending == 0; }
  };
  struct Case {
    int work;
    std::chrono::microseconds pause;  // between bursts of 10 items; 0: all at once
  };
  constexpr int kItems = 300;  // more than one wake's 64
  for (const Case c : {Case{0, std::chrono::microseconds(700)}, Case{1'000'000, std::chrono::microseconds(700)},
                       Case{1, std::chrono::microseconds(2'500)}, Case{1'000'000, {}}, Case{0, {}}}) {
    auto queue = make_queue<QueuedTrackpadEvent>(kTrackpadQueueCapacity);
    CountingTarget target;
    target.work = c.work;
    std::thread worker([&target, receiver = std::move(queue.second)]() mutable {
      QueueTrackpadInbox inbox(std::move(receiver));
      run_trackpad_loop(inbox, target, [](std::string_view) {});
    });
    for (int i = 1; i <= kItems; ++i) {
      trackpad_event::Move move;
      move.seq = static_cast<std::uint64_t>(i);
      if (send_trackpad_item(queue.first, {move, "phone"}) != SendOutcome::sent) {
        ADD_FAILURE() << "the worker ended before the close, at item " << i;
        break;
      }
      if (i % 10 == 0 && c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
    }
    queue.first.close();
    worker.join();
    std::vector<std::uint64_t> expected(kItems);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(target.applied, expected) << c.work << " " << c.pause.count();
    EXPECT_TRUE(target.tick_after_last_apply) << c.work << " " << c.pause.count();
  }
}

// A move or scroll applied after it was queued is timed by its queue stamp: the same state as
// applying each on arrival.
TEST(TrackpadLoop, StampedEventsAreTimedByTheirQueueing) {
  for (const json& event : {json{{"event", "move"}, {"dx", 6}, {"dy", 2}, {"seq", 1}},
                            json{{"event", "scroll"}, {"dx", 0}, {"dy", 9}, {"seq", 1}}}) {
    TrackpadHarness on_arrival, later;
    json second = event;
    second["seq"] = 2;
    ASSERT_TRUE(on_arrival.apply(event));
    on_arrival.advance(std::chrono::microseconds(9'000));
    ASSERT_TRUE(on_arrival.apply(second));

    const TrackpadTime start = *later.clock;
    later.advance(std::chrono::microseconds(12'000));  // both applied at the next tick
    for (const auto& [message, at] :
         {std::pair{event, start}, std::pair{second, start + std::chrono::microseconds(9'000)}}) {
      ASSERT_TRUE(apply_trackpad_event(later.state, {*read_trackpad_event(message), "token-a", at}));
    }
    EXPECT_EQ(later.state.frame_interval, on_arrival.state.frame_interval) << event;
    EXPECT_EQ(later.state.pending_motion.x, on_arrival.state.pending_motion.x) << event;
    EXPECT_EQ(later.state.scroll_budget, on_arrival.state.scroll_budget) << event;
    EXPECT_EQ(later.state.pending_scroll.y, on_arrival.state.pending_scroll.y) << event;
  }
}

// The engine is idle exactly when a tick would change nothing: checked against a tick on copies
// of the state after each step of a session with motion, a rest, a scroll and a fling.
TEST(TrackpadLoop, TheEngineIsIdleOnlyWhenATickChangesNothing) {
  TrackpadHarness h;
  EXPECT_TRUE(trackpad_tick_is_idle(h.state));
  const json steps[] = {
      {{"event", "contact"}, {"active", true}, {"fingers", 1}},
      {{"event", "move"}, {"dx", 12}, {"dy", -3}, {"dt", 1.0 / 60}},
      {{"event", "contact"}, {"active", true}, {"fingers", 2}},
      {{"event", "scroll"}, {"dx", 0}, {"dy", 30}, {"dt", 1.0 / 60}},
      {{"event", "contact"}, {"active", false}, {"dx", 0}, {"dy", 900}},
  };
  int idle_after_work = 0;
  for (const auto& step : steps) {
    ASSERT_TRUE(h.apply(step)) << step;
    for (int i = 0; i < 2000; ++i) {
      const bool idle = trackpad_tick_is_idle(h.state);
      const std::size_t calls = h.mouse->calls.size();
      const auto fields = [](const TrackpadWorkerState& t) {
        return std::make_tuple(t.pending_motion.x, t.pending_motion.y, t.subpixel_remainder.x, t.subpixel_remainder.y,
                               t.motion_spread, t.motion_active, t.pending_scroll.x, t.pending_scroll.y,
                               t.scroll_velocity.x, t.scroll_velocity.y, t.scroll_remainder.x, t.scroll_remainder.y,
                               t.scroll_spread, t.scroll_budget, t.momentum_ticks, t.momentum_active,
                               t.scroll_contact_active);
      };
      const auto before = fields(h.state);
      h.ticks(1);
      const bool unchanged = h.mouse->calls.size() == calls && before == fields(h.state);
      if (idle) {
        EXPECT_TRUE(unchanged) << step << " tick " << i;
        ++idle_after_work;
        break;
      }
    }
  }
  EXPECT_EQ(idle_after_work, 5);  // every step's work ran out
}

// The real engine fed by a script: the injected records of a short session.
TEST(TrackpadFeed, ScriptedSessionGivesItsRecords) {
  TrackpadHarness h;
  auto item = [](const json& j, const char* token) { return QueuedTrackpadEvent{*read_trackpad_event(j), token}; };
  using us = std::chrono::microseconds;
  std::vector<ScriptedInbox::Arrival> script = {
      {us(500), item({{"event", "contact"}, {"active", true}, {"fingers", 1}, {"seq", 1}}, "A")},
      {us(1'000), item({{"event", "move"}, {"dx", 10}, {"dy", 0}, {"dt", 1.0 / 60}, {"seq", 2}}, "A")},
      {us(1'100), item({{"event", "move"}, {"dx", 50}, {"dy", 0}, {"dt", 1.0 / 60}, {"seq", 1}}, "A")},  // stale
      {us(21'000), item({{"event", "button"}, {"button", "left"}, {"active", true}, {"seq", 3}}, "A")},
      {us(22'000), item({{"event", "button"}, {"button", "left"}, {"active", false}, {"seq", 1}}, "B")},  // not owner
      {us(23'000), item({{"event", "button"}, {"button", "left"}, {"active", false}, {"seq", 4}}, "A")},
      {us(25'000), item({{"event", "click"}, {"button", "right"}, {"seq", 6}}, "A")},
      {us(25'500), item({{"event", "click"}, {"button", "right"}, {"seq", 5}}, "A")},  // late click: applied
      {us(26'000), item({{"event", "click"}, {"button", "right"}, {"seq", 5}}, "A")},  // repeat: dropped
  };
  ScriptedInbox inbox(h.clock, std::move(script), us(40'000));
  struct HarnessTarget final : TrackpadTarget {
    TrackpadWorkerState& state;
    explicit HarnessTarget(TrackpadWorkerState& s) : state(s) {}
    Status apply(const QueuedTrackpadEvent& i) override { return apply_trackpad_event(state, i); }
    Status tick() override { return flush_trackpad_motion(state); }
  } target(h.state);
  std::vector<std::string> log;
  run_trackpad_loop(inbox, target, [&](std::string_view line) { log.emplace_back(line); });
  const MouseRecord right_down{0, 0, 0, platform::kMouseRightDown};
  const MouseRecord right_up{0, 0, 0, platform::kMouseRightUp};
  EXPECT_EQ(h.mouse->records(), (std::vector<MouseRecord>{{4, 0, 0, platform::kMouseMove},
                                                          {4, 0, 0, platform::kMouseMove},
                                                          {4, 0, 0, platform::kMouseMove},
                                                          {5, 0, 0, platform::kMouseMove},
                                                          kLeftDown,
                                                          kLeftUp,
                                                          right_down,
                                                          right_up,
                                                          right_down,
                                                          right_up}));
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace korvanet::input
