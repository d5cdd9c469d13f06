// Received input: the pointer worker's wheel steps and buttons, the marked absolute move, the
// worker's queue bound, and what a source's input performs, holds and releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>

#include "computers/sharing/input_workers.hpp"
#include "input_fixtures.hpp"
#include "support/fake_mouse.hpp"

namespace korvanet::computers::received_input_tests {
namespace {

using input_fixtures::RecordedInput;
using nlohmann::json;
using platform::MouseRecord;

json scroll(double dx, double dy) { return {{"type", "computer.scroll"}, {"dx", dx}, {"dy", dy}}; }
MouseRecord wheel(std::int32_t data) { return {0, 0, data, platform::kMouseWheel}; }
MouseRecord hwheel(std::int32_t data) { return {0, 0, data, platform::kMouseHorizontalWheel}; }

TEST(PointerWorkerEvents, WheelStepsCarryTheirRemainder) {
  struct Case {
    const char* name;
    std::vector<json> events;
    std::vector<MouseRecord> records;
    ScrollRemainder left;
  };
  const std::vector<Case> cases = {
      {"three sixths of a step make one toward the user",
       {scroll(0, 6), scroll(0, 6), scroll(0, 6)},
       {wheel(0), hwheel(0), wheel(0), hwheel(0), wheel(-120), hwheel(0)},
       {0, 0}},
      {"120 units are six whole steps", {scroll(0, 120)}, {wheel(-720), hwheel(0)}, {0, 2.0 / 3.0}},
      {"negative units turn the wheel away", {scroll(0, -36)}, {wheel(240), hwheel(0)}, {0, 0}},
      {"horizontal units scroll right", {scroll(40, 0)}, {wheel(0), hwheel(240)}, {4.0 / 18.0, 0}},
      {"a right release is one record",
       {{{"type", "computer.button"}, {"button", "right"}, {"down", false}}},
       {{0, 0, 0, platform::kMouseRightUp}},
       {0, 0}},
      {"a left press",
       {{{"type", "computer.button"}, {"button", "left"}, {"down", true}}},
       {{0, 0, 0, platform::kMouseLeftDown}},
       {0, 0}},
      {"keys and unreadable events are dropped",
       {{{"type", "computer.key"}, {"key", "a"}, {"keycode", 65}, {"down", true}}, {{"type", "computer.scroll"}}},
       {},
       {0, 0}},
  };
  for (const auto& c : cases) {
    testing::FakeMouse mouse;
    ScrollRemainder remainder;
    for (const auto& event : c.events) perform_pointer_worker_event(mouse, event, remainder);
    EXPECT_EQ(mouse.records(), c.records) << c.name;
    EXPECT_NEAR(remainder.horizontal, c.left.horizontal, 1e-12) << c.name;
    EXPECT_NEAR(remainder.vertical, c.left.vertical, 1e-12) << c.name;
  }
}

TEST(PointerWorkerEvents, ARefusedVerticalStepSendsNoHorizontalOne) {
  testing::FakeMouse mouse;
  mouse.refuse = [](const MouseRecord& r) { return r.flags == platform::kMouseWheel; };
  ScrollRemainder remainder;
  perform_pointer_worker_event(mouse, scroll(36, 36), remainder);
  EXPECT_TRUE(mouse.records().empty());
  // The steps are taken off the remainders whatever the outcome.
  EXPECT_DOUBLE_EQ(remainder.horizontal, 0);
  EXPECT_DOUBLE_EQ(remainder.vertical, 0);
}

TEST(PositionWindowsPointer, MarkedAbsoluteMoveOntoAMonitorPixel) {
  const auto topology = single_monitor_topology(1920, 1080);
  struct Case {
    double x, y;
    std::int32_t dx, dy;
  };
  for (const auto& c :
       {Case{1, 1, 65501, 65474}, Case{0.5, 0.5, 32768, 32768}, Case{0, 0, 0, 0}, Case{-3, 2, 0, 65474}}) {
    testing::FakeMouse mouse;
    ASSERT_TRUE(position_windows_pointer(topology, mouse, c.x, c.y));
    const auto records = mouse.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (MouseRecord{c.dx, c.dy, 0, 0xC001, kKvcompMarker})) << c.x << " " << c.y;
  }
  EXPECT_EQ(absolute_pointer_coordinate(std::nan("")), 0);
  EXPECT_EQ(absolute_pointer_coordinate(1.5), 65535);

  testing::FakeMouse refusing;
  refusing.refuse = [](const MouseRecord&) { return true; };
  EXPECT_EQ(position_windows_pointer(topology, refusing, 0.5, 0.5).error(),
            "Could not position Windows pointer: Access is denied. (os error 5)");
}

// A mouse whose first injection waits until it is let go, so the worker's queue fills behind it.
class GatedMouse final : public platform::Mouse {
 public:
  platform::MouseInjection inject_mouse(std::span<const MouseRecord> records) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return {records.size(), {}};
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  platform::CursorPlacement set_cursor_position(std::int32_t, std::int32_t) override { return {}; }
  Result<platform::ScreenPoint> cursor_position() override { return platform::ScreenPoint{}; }
  platform::ScreenRect virtual_screen() override { return {0, 0, 1920, 1080}; }
  std::vector<platform::Monitor> monitors() override { return {}; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false, open_ = false;
};

TEST(ComputerPointerWorker, StartsOnFirstUseAndRefusesPastItsBound) {
  GatedMouse mouse;
  ComputerPointerWorker worker(mouse);
  EXPECT_FALSE(worker.started());
  const json press = {{"type", "computer.button"}, {"button", "left"}, {"down", true}};
  ASSERT_TRUE(worker.offer(press));
  EXPECT_TRUE(worker.started());
  mouse.wait_entered();
  for (std::size_t i = 0; i < kComputerPointerQueueCapacity; ++i) ASSERT_TRUE(worker.offer(press)) << i;
  EXPECT_EQ(worker.offer(press).error(), "Computer pointer is busy");
  mouse.open();
  worker.stop();
  worker.join();
  EXPECT_EQ(worker.offer(press).error(), "Computer pointer is busy");
}

TEST(ComputerPointerWorker, TheReleaseOfAQueuedPressPassesAFullQueue) {
  GatedMouse mouse;
  ComputerPointerWorker worker(mouse);
  const json press = {{"type", "computer.button"}, {"button", "left"}, {"down", true}};
  const json release = {{"type", "computer.button"}, {"button", "left"}, {"down", false}};
  const json right_release = {{"type", "computer.button"}, {"button", "right"}, {"down", false}};
  ASSERT_TRUE(worker.offer(press));
  mouse.wait_entered();
  while (worker.offer(press)) {
  }
  EXPECT_TRUE(worker.offer(release));
  // Nothing left pressed: a further release, or one of a button never pressed, is load.
  EXPECT_EQ(worker.offer(release).error(), "Computer pointer is busy");
  EXPECT_EQ(worker.offer(right_release).error(), "Computer pointer is busy");
  mouse.open();
  worker.stop();
  worker.join();
}

json key(int keycode, bool down, const char* name = "a") {
  return {{"type", "computer.key"}, {"key", name}, {"keycode", keycode}, {"down", down}};
}
json button(const char* which, bool down) { return {{"type", "computer.button"}, {"button", which}, {"down", down}}; }

TEST(ApplyComputerInput, PerformsOrRefusesEachMessage) {
  struct Case {
    json event;
    std::string error;                 // empty: performed
    std::vector<std::string> reached;  // what the services saw
  };
  const json pointer_up = {{"type", "computer.pointer"}, {"x", 0}, {"y", 1}};
  const std::vector<Case> cases = {
      {{{"type", "computer.gesture"}, {"fingers", 3}}, "Native Mac gestures require a Mac destination", {}},
      {{{"type", "computer.media"}, {"command", "stop"}}, "Unsupported computer media command", {}},
      {{{"type", "computer.media"}, {"command", "MUTE"}}, "Unsupported computer media command", {}},
      {{{"type", "computer.media"}}, "Unsupported computer media command", {}},
      {{{"type", "computer.media"}, {"command", "next"}}, "", {"media next"}},
      {pointer_up, "", {"pointer 0 1"}},
      {{{"type", "computer.pointer"}, {"x", 1.0000001}, {"y", 0.5}}, "Invalid pointer coordinates", {}},
      {scroll(2000, -2000), "", {"queue " + scroll(2000, -2000).dump()}},
      {scroll(2000.5, 0), "Invalid scroll delta", {}},
      {button("middle", true), "Invalid button", {}},
      {key(300, true), "Invalid computer keycode", {}},
      {key(65, true), "", {R"(keyboard {"event":"key_down","key":"a"})"}},
      {{{"type", "computer.key"}, {"key", "a"}, {"keycode", 65}}, "Invalid computer input: missing field `down`", {}},
      {{{"type", "computer.clipboard"}},
       "Invalid computer input: unknown variant `computer.clipboard`, expected one of `computer.pointer`, "
       "`computer.button`, `computer.scroll`, `computer.key`",
       {}},
  };
  for (const auto& c : cases) {
    auto record = std::make_shared<RecordedInput>();
    auto input = input_fixtures::recording_input(record);
    const auto applied = input->apply_computer_input_event(c.event, "remote:a");
    EXPECT_EQ(applied ? std::string() : applied.error(), c.error) << c.event.dump();
    EXPECT_EQ(record->take(), c.reached) << c.event.dump();
    // Only a performed pointer, button, scroll or key message makes an entry.
    const bool entry = c.error.empty() && c.event["type"] != "computer.media";
    EXPECT_EQ((*input->held_input("remote:a")).has_value(), entry) << c.event.dump();
  }
}

TEST(ApplyComputerInput, ARefusedPointerRecordsNothing) {
  auto record = std::make_shared<RecordedInput>();
  record->refuse_pointer = "Could not position Windows pointer: denied";
  auto input = input_fixtures::recording_input(record);
  EXPECT_EQ(input->apply_computer_input_event({{"type", "computer.pointer"}, {"x", 0.5}, {"y", 0.5}}, "s").error(),
            "Could not position Windows pointer: denied");
  EXPECT_FALSE(*input->held_input("s"));
}

TEST(ReleaseHeldRemoteInput, KeyUpsThenLeftThenRight) {
  auto record = std::make_shared<RecordedInput>();
  auto input = input_fixtures::recording_input(record);
  json shift = key(16, true, "shift");
  shift["keycodePlatform"] = "windows";
  shift["flags"] = 4;
  for (const json& event : {key(65, true), shift, button("left", true), button("right", true), key(66, true, "b"),
                            key(66, false, "b"), key(67, false, "c")}) {
    ASSERT_TRUE(input->apply_computer_input_event(event, "tok"));
  }
  // A second key-down replaces the name, platform and flags.
  json again = key(65, true, "a");
  again["keycodePlatform"] = "linux";
  ASSERT_TRUE(input->apply_computer_input_event(again, "tok"));
  const auto held = **input->held_input("tok");
  EXPECT_TRUE(held.left);
  EXPECT_TRUE(held.right);
  EXPECT_EQ(held.keys.size(), 2u);
  EXPECT_EQ(held.keys.at(65), (HeldRemoteKey{"a", "linux", 0}));
  EXPECT_EQ(held.keys.at(16), (HeldRemoteKey{"shift", "windows", 4}));
  record->take();

  input->release_held_remote_input("tok");
  auto lines = record->take();
  ASSERT_EQ(lines.size(), 4u);
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(keyboard {"event":"key_up","key":"a"})", R"(keyboard {"event":"key_up","key":"shift"})",
                       "queue " + button("left", false).dump(), "queue " + button("right", false).dump()}));
  EXPECT_FALSE(*input->held_input("tok"));
  input->release_held_remote_input("tok");
  EXPECT_TRUE(record->take().empty());
}

TEST(ReleaseHeldRemoteInput, AReleasedButtonIsNotReplayedAndAKeyWithoutPlatformReadsMacos) {
  auto record = std::make_shared<RecordedInput>();
  auto input = input_fixtures::recording_input(record);
  ASSERT_TRUE(input->apply_computer_input_event(button("left", true), "s"));
  ASSERT_TRUE(input->apply_computer_input_event(button("left", false), "s"));
  ASSERT_TRUE(input->apply_computer_input_event(key(70, true, "f"), "s"));
  EXPECT_EQ((**input->held_input("s")).keys.at(70).keycode_platform, "macos");
  record->take();
  input->release_held_remote_input("s");
  EXPECT_EQ(record->take(), (std::vector<std::string>{R"(keyboard {"event":"key_up","key":"f"})"}));
}

TEST(ApplyComputerInput, AKeyIsReleasedAsItWasPressedWhateverLaterMessagesName) {
  const auto down = [](const char* k) { return fmt::format(R"(keyboard {{"event":"key_down","key":"{}"}})", k); };
  const auto up = [](const char* k) { return fmt::format(R"(keyboard {{"event":"key_up","key":"{}"}})", k); };
  struct Case {
    const char* name;
    std::vector<json> events;
    std::vector<std::string> performed;  // the events, then the source's release
  };
  const std::vector<Case> cases = {
      {"a second down of a keycode under another name",
       {key(75, true, "k"), key(75, true, "l")},
       {down("k"), up("k"), down("l"), up("l")}},
      {"a modifier's keycode pressed again as a character",
       {key(16, true, "shift"), key(16, true, "a")},
       {down("shift"), up("shift"), down("a"), up("a")}},
      {"an up naming another key", {key(77, true, "m"), key(77, false, "n")}, {down("m"), up("m")}},
      {"an up of a keycode not held is performed as named", {key(78, false, "n")}, {up("n")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<RecordedInput>();
    auto input = input_fixtures::recording_input(record);
    for (const auto& event : c.events) ASSERT_TRUE(input->apply_computer_input_event(event, "s"));
    input->release_held_remote_input("s");
    EXPECT_EQ(record->take(), c.performed);
  }
}

}  // namespace
}  // namespace korvanet::computers::received_input_tests
