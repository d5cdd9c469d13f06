// Control hand-over on an injected clock: who drives this desktop, the cool-downs, the take-over
// and release messages, the local take-back, and the reset of the whole runtime.
#include <gtest/gtest.h>

#include "computers/links/link_runtime.hpp"
#include "input_fixtures.hpp"
#include "runtime_fixtures.hpp"

namespace korvanet::computers::control_tests {
namespace {

using namespace runtime_fixtures;
using input_fixtures::RecordedInput;
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const json kLeftDown = {{"type", "computer.button"}, {"button", "left"}, {"down", true}};
const json kTakeover = {{"computerId", "this-desktop-0000000000"}, {"type", "computer.control.takeover"}};

struct ControlFixture {
  std::shared_ptr<RecordedInput> record = std::make_shared<RecordedInput>();
  ComputerLinkRuntime runtime = empty_runtime();
  Clock::time_point t0 = Clock::now();
  ControlFixture() {
    runtime.input = input_fixtures::recording_input(record);
    add_session(runtime, "A", fake_session(true));
    add_session(runtime, "B", fake_session(true));
  }
  // Applied (true) or dropped (false) at t0 + ms.
  bool event_from(const std::string& id, int ms, const json& event = kLeftDown) {
    record->take();
    EXPECT_TRUE(apply_remote_computer_input(runtime, id, id, "remote:" + id, event, t0 + milliseconds(ms)));
    return !record->take().empty();
  }
  // Input that `neighbour` delivers claiming `source`: applied (true) or dropped at t0 + ms.
  bool event_through(const std::string& neighbour, const std::string& source, int ms, const json& event = kLeftDown) {
    record->take();
    EXPECT_TRUE(
        apply_remote_computer_input(runtime, neighbour, source, "remote:" + source, event, t0 + milliseconds(ms)));
    return !record->take().empty();
  }
  std::optional<std::string> controlling_neighbour() {
    return *runtime.control->with([](ComputerControlState& c) -> std::optional<std::string> {
      if (!c.controller) return std::nullopt;
      return c.controller->neighbour;
    });
  }
  std::vector<json> sent_to(const std::string& id) { return drain_json(*session_of(runtime, id).sender); }
  std::optional<std::string> controller() {
    return *runtime.control->with([](ComputerControlState& c) -> std::optional<std::string> {
      if (!c.controller) return std::nullopt;
      return c.controller->id;
    });
  }
};

TEST(ControlHandOver, ADisplacedControllerIsReleasedToldAndCoolsDown) {
  ControlFixture f;
  EXPECT_TRUE(f.event_from("A", 0));
  EXPECT_EQ(f.controller(), "A");
  EXPECT_TRUE(f.sent_to("A").empty());

  // B takes over: A's left button is released and A hears of it.
  f.record->take();
  EXPECT_TRUE(f.event_from("B", 100));
  EXPECT_EQ(f.controller(), "B");
  EXPECT_EQ(f.sent_to("A"), std::vector<json>{kTakeover});
  EXPECT_FALSE(*f.runtime.input->held_input("remote:A"));

  // A's input within 2 s is dropped and takes nothing; at 2 s it takes control back.
  EXPECT_FALSE(f.event_from("A", 2099));
  EXPECT_EQ(f.controller(), "B");
  EXPECT_TRUE(f.event_from("A", 2100));
  EXPECT_EQ(f.controller(), "A");
  EXPECT_EQ(f.sent_to("B"), std::vector<json>{kTakeover});
  EXPECT_FALSE(f.event_from("B", 2200));
}

TEST(ControlHandOver, TheControllerUnderANewKeyKeepsWhatItHolds) {
  ControlFixture f;
  ASSERT_TRUE(apply_remote_computer_input(f.runtime, "A", "A", "tok-a", kLeftDown, f.t0));
  ASSERT_TRUE(apply_remote_computer_input(f.runtime, "A", "A", "remote:A", kLeftDown, f.t0));
  EXPECT_TRUE(*f.runtime.input->held_input("tok-a"));
  EXPECT_TRUE(f.sent_to("A").empty());
}

TEST(ControlHandOver, AGestureStillMakesItsSourceTheController) {
  ControlFixture f;
  const auto applied =
      apply_remote_computer_input(f.runtime, "A", "A", "remote:A", {{"type", "computer.gesture"}}, f.t0);
  EXPECT_EQ(applied.error(), "Native Mac gestures require a Mac destination");
  EXPECT_EQ(f.controller(), "A");
}

TEST(ControlHandOver, ReleaseEndsOnlyTheControllersControlWithoutACoolDown) {
  ControlFixture f;
  ASSERT_TRUE(f.event_from("A", 0));
  ASSERT_TRUE(release_remote_control(f.runtime, "B"));
  EXPECT_EQ(f.controller(), "A");
  EXPECT_TRUE(*f.runtime.input->held_input("remote:A"));
  ASSERT_TRUE(release_remote_control(f.runtime, "A"));
  EXPECT_EQ(f.controller(), std::nullopt);
  EXPECT_FALSE(*f.runtime.input->held_input("remote:A"));
  EXPECT_TRUE(f.event_from("A", 1));
}

TEST(ControlHandOver, TakingControlBackTellsEveryReachableComputer) {
  ControlFixture f;
  add_session(f.runtime, "offline", fake_session(false));
  EXPECT_FALSE(*take_back_local_control(f.runtime, f.t0));
  EXPECT_TRUE(f.sent_to("A").empty());

  ASSERT_TRUE(f.event_from("A", 0));
  EXPECT_TRUE(*take_back_local_control(f.runtime, f.t0 + milliseconds(10)));
  EXPECT_EQ(f.controller(), std::nullopt);
  EXPECT_FALSE(*f.runtime.input->held_input("remote:A"));
  EXPECT_EQ(f.sent_to("A"), std::vector<json>{kTakeover});
  EXPECT_EQ(f.sent_to("B"), std::vector<json>{kTakeover});
  EXPECT_TRUE(f.sent_to("offline").empty());
  EXPECT_FALSE(*take_back_local_control(f.runtime, f.t0 + milliseconds(11)));
  EXPECT_TRUE(f.sent_to("A").empty());
  EXPECT_FALSE(f.event_from("A", 2000));
  EXPECT_TRUE(f.event_from("A", 2010));
}

TEST(ControlHandOver, APoisonedControlLockIsTheError) {
  ControlFixture f;
  poison(*f.runtime.control);
  EXPECT_EQ(apply_remote_computer_input(f.runtime, "A", "A", "remote:A", kLeftDown, f.t0).error(),
            "computer control lock poisoned");
  EXPECT_EQ(take_back_local_control(f.runtime, f.t0).error(), "computer control lock poisoned");
  EXPECT_EQ(release_remote_control(f.runtime, "A").error(), "computer control lock poisoned");
  EXPECT_EQ(reset_computer_link_runtime(f.runtime).error(), "computer control lock poisoned");
}

class RecordingTask final : public ComputerSessionTask {
 public:
  void abort() override { aborted = true; }
  bool aborted = false;
};

TEST(ResetComputerLinkRuntime, ForgetsEveryLinkAndReleasesWhatEachHeld) {
  ControlFixture f;
  auto task = std::make_shared<RecordingTask>();
  auto session = session_of(f.runtime, "A");
  session.task = task;
  add_session(f.runtime, "A", session);
  add_inbound(f.runtime, "I", "tok-i");
  add_route(f.runtime, "R", "I");
  auto fallback = *subscribe_capture_fallback(f.runtime);
  **f.runtime.start_pairings->lock() = {"tok-i", "tok-gone"};
  for (const auto& key : {"remote:A", "tok-i", "remote:I", "remote:R"}) {
    ASSERT_TRUE(f.runtime.input->apply_computer_input_event(kLeftDown, key));
  }
  ASSERT_TRUE(f.event_from("B", 0));
  ASSERT_TRUE(reset_computer_link_runtime(f.runtime));

  EXPECT_TRUE(f.runtime.sessions->with([](auto& m) { return m.empty(); }).value());
  EXPECT_TRUE(f.runtime.inbound->with([](auto& m) { return m.empty(); }).value());
  EXPECT_TRUE(f.runtime.relay->with([](auto& m) { return m.empty(); }).value());
  EXPECT_TRUE((*f.runtime.start_pairings->lock())->empty());  // every computer pairing is forgotten
  EXPECT_EQ(f.controller(), std::nullopt);
  EXPECT_TRUE(task->aborted);
  EXPECT_FALSE(session.connected->load());
  EXPECT_TRUE(session.sender->is_closed());
  for (const auto& key : {"remote:A", "tok-i", "remote:I", "remote:R", "remote:B"}) {
    EXPECT_FALSE(*f.runtime.input->held_input(key)) << key;
  }
  const auto item = fallback.try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item.value, std::nullopt);
}

TEST(ControlHandOver, ACoolingDownConnectionStaysDroppedUnderAnyIdItClaims) {
  ControlFixture f;
  ASSERT_TRUE(f.event_through("A", "A", 0));
  ASSERT_TRUE(f.event_through("B", "B", 100));
  for (const char* claimed : {"A", "invented-1", "invented-2", "B"}) {
    EXPECT_FALSE(f.event_through("A", claimed, 200)) << claimed;
  }
  EXPECT_EQ(f.controlling_neighbour(), "B");
  EXPECT_TRUE(f.event_through("A", "invented-3", 2100));
  EXPECT_EQ(f.controlling_neighbour(), "A");
  EXPECT_EQ(f.controller(), "invented-3");
}

TEST(ControlHandOver, AfterATakeBackInputThroughEveryNeighbourWaits) {
  ControlFixture f;
  // Three take-backs in a row, each followed at once by the remotes' next input under new ids.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int t = round * 3000;
    ASSERT_TRUE(f.event_through("A", "A", t));
    ASSERT_TRUE(*take_back_local_control(f.runtime, f.t0 + milliseconds(t + 10)));
    struct Case {
      const char* neighbour;
      std::string source;
    };
    const Case cases[] = {{"A", "A"}, {"A", "fresh-" + std::to_string(round)}, {"B", "B"}, {"B", "other"}};
    for (const auto& c : cases) EXPECT_FALSE(f.event_through(c.neighbour, c.source, t + 20)) << c.source;
    EXPECT_EQ(f.controller(), std::nullopt);
    EXPECT_FALSE(f.event_through("B", "B", t + 2009));
    EXPECT_TRUE(f.event_through("B", "B", t + 2010));
    ASSERT_TRUE(release_remote_control(f.runtime, "B"));
  }
}

TEST(ControlHandOver, WhatAConnectionHeldUnderEverySourceItClaimedIsReleasedWithIt) {
  ControlFixture f;
  ASSERT_TRUE(f.event_through("A", "S1", 0));
  ASSERT_TRUE(f.event_through("A", "S2", 1));
  EXPECT_TRUE(*f.runtime.input->held_input("remote:S1"));
  ASSERT_TRUE(*take_back_local_control(f.runtime, f.t0 + milliseconds(2)));
  EXPECT_FALSE(*f.runtime.input->held_input("remote:S1"));
  EXPECT_FALSE(*f.runtime.input->held_input("remote:S2"));
}

TEST(ControlHandOver, ControlLostBeforeTheRecordReleasesWhatWasPressed) {
  ControlFixture f;
  // The release of A's button, when B displaces A, is where the local user takes the desktop
  // back: after B's control decision, before B's key is recorded (no lock is held there).
  bool taken = false;
  std::vector<std::string> keys;
  ComputerInputServices services;
  services.position_pointer = [](double, double) -> Status { return {}; };
  services.queue_pointer_event = [&](const json& event) -> Status {
    if (event == json{{"type", "computer.button"}, {"button", "left"}, {"down", false}} &&
        !std::exchange(taken, true)) {
      EXPECT_TRUE(*take_back_local_control(f.runtime, f.t0 + milliseconds(150)));
    }
    return {};
  };
  services.queue_media_command = [](const std::string&) -> Status { return {}; };
  services.keyboard = [&](const json& event) -> Status {
    keys.push_back(event.dump());
    return {};
  };
  f.runtime.input = std::make_shared<ComputerInput>(std::move(services));
  ASSERT_TRUE(apply_remote_computer_input(f.runtime, "A", "A", "remote:A", kLeftDown, f.t0));
  const json shift = {{"type", "computer.key"}, {"key", "shift"}, {"keycode", 16}, {"down", true}};
  ASSERT_TRUE(apply_remote_computer_input(f.runtime, "B", "B", "remote:B", shift, f.t0 + milliseconds(100)));
  EXPECT_TRUE(taken);
  EXPECT_EQ(f.controller(), std::nullopt);
  EXPECT_FALSE(*f.runtime.input->held_input("remote:B"));
  EXPECT_EQ(keys,
            (std::vector<std::string>{R"({"event":"key_down","key":"shift"})", R"({"event":"key_up","key":"shift"})"}));
}

TEST(ControlHandOver, InputAFullQueueRefusesIsLoggedOnceThenCountedEachSecond) {
  ControlFixture f;
  ComputerInputServices services;
  services.position_pointer = [](double, double) -> Status { return {}; };
  services.queue_pointer_event = [](const json&) -> Status { return fail("Computer pointer is busy"); };
  services.queue_media_command = [](const std::string&) -> Status { return fail("Computer media queue is busy"); };
  services.keyboard = [](const json&) -> Status {
    return fail("remote keyboard worker unavailable: too many queued events");
  };
  f.runtime.input = std::make_shared<ComputerInput>(std::move(services));
  const json scroll = {{"type", "computer.scroll"}, {"dx", 0}, {"dy", 18}};
  const json key = {{"type", "computer.key"}, {"key", "a"}, {"keycode", 65}, {"down", false}};
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) {
    // Dropped input is no error of the caller's, which would log each one.
    EXPECT_TRUE(apply_remote_computer_input(f.runtime, "A", "A", "remote:A", i % 2 ? scroll : key,
                                            f.t0 + std::chrono::microseconds(i * 900)));
  }
  ASSERT_TRUE(apply_remote_computer_input(f.runtime, "A", "A", "remote:A", scroll, f.t0 + milliseconds(1000)));
  ASSERT_TRUE(apply_remote_computer_input(f.runtime, "A", "A", "remote:A", scroll, f.t0 + milliseconds(1001)));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged,
            "[korvanet] computer input dropped from A: remote keyboard worker unavailable: too many queued events\n"
            "[korvanet] computer input dropped from A: Computer pointer is busy (1000 messages)\n");
}

TEST(ControlHandOver, EveryKindOfRefusalIsLoggedOncePerNeighbourThenCountedEachSecond) {
  ControlFixture f;
  const struct {
    InputRefusal kind;
    std::string first;  // A's first line of this kind
  } cases[] = {
      {InputRefusal::dropped, "[korvanet] computer input dropped from A: Computer pointer is busy"},
      {InputRefusal::rejected, "[korvanet] computer input rejected: Invalid computer keycode"},
      {InputRefusal::reverse_rejected, "[korvanet] reverse computer input rejected: Invalid computer keycode"},
  };
  for (const auto& c : cases) {
    const std::string error = c.kind == InputRefusal::dropped ? "Computer pointer is busy" : "Invalid computer keycode";
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) {
      log_input_refusal(f.runtime, c.kind, "A", i == 999 ? "Invalid pointer coordinates" : error,
                        f.t0 + std::chrono::microseconds(i * 999));
    }
    // B's are its own; a line a second at most, each with what came since the last.
    log_input_refusal(f.runtime, c.kind, "B", error, f.t0 + milliseconds(500));
    log_input_refusal(f.runtime, c.kind, "A", "Invalid button", f.t0 + milliseconds(1000));
    log_input_refusal(f.runtime, c.kind, "A", "Invalid button", f.t0 + milliseconds(1999));
    log_input_refusal(f.runtime, c.kind, "A", "Invalid button", f.t0 + milliseconds(2000));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const std::string line_b = c.kind == InputRefusal::dropped
                                   ? "[korvanet] computer input dropped from B: Computer pointer is busy\n"
                                   : c.first + "\n";
    const std::string later = c.first.substr(0, c.first.size() - error.size()) + "Invalid button";
    EXPECT_EQ(logged, c.first + "\n" + line_b + later + " (1000 messages)\n" + later + " (2 messages)\n") << c.first;
  }
}

TEST(ReleaseEndedSession, ReleasesWhatTheComputerHoldsItsControlAndItsRoutes) {
  ControlFixture f;
  add_route(f.runtime, "R", "A");
  auto fallback = *subscribe_capture_fallback(f.runtime);
  const json shift = {{"type", "computer.key"}, {"key", "shift"}, {"keycode", 16}, {"down", true}};
  ASSERT_TRUE(f.event_through("A", "A", 0, shift));
  EXPECT_TRUE(*f.runtime.input->held_input("remote:A"));
  f.record->take();
  release_ended_session(f.runtime, "A");
  EXPECT_FALSE(*f.runtime.input->held_input("remote:A"));
  EXPECT_EQ(f.controller(), std::nullopt);
  EXPECT_EQ(f.record->take(), std::vector<std::string>{R"(keyboard {"event":"key_up","key":"shift"})"});
  EXPECT_FALSE((*f.runtime.relay->lock())->contains("R"));
  std::vector<CaptureFallbackItem> items;
  for (auto item = fallback.try_recv(); item.has_value(); item = fallback.try_recv()) items.push_back(item.value);
  EXPECT_EQ(items, (std::vector<CaptureFallbackItem>{"A", "R"}));
  // Its next input, when it comes back, takes control at once: no cool-down.
  EXPECT_TRUE(f.event_through("A", "A", 1));
}

}  // namespace
}  // namespace korvanet::computers::control_tests
