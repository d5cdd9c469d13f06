// The capture lifecycle over the emulated desktop's hooks: starting and stopping the hook thread,
// a second start while sharing is on, two starts at once, and one crossing of the local pointer
// fed as the desktop's own mouse (one 1920 x 1080 monitor, the cursor at its centre at first).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "computers/sharing/cursor_capture.hpp"
#include "platform/emulated/desktop_model.hpp"
#include "platform/emulated/local_input.hpp"
#include "runtime_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::computers::cursor_capture_tests {
namespace {

using namespace runtime_fixtures;
using nlohmann::json;

struct CaptureFixture {
  CursorCaptureContext context;
  CaptureFixture() {
    ComputerLinkRuntime runtime = empty_runtime();
    add_session(runtime, "B", fake_session(true, topology_of(1000, 1000)));
    ComputerLayoutStore layout;
    **layout.layout->lock() = Placements{{"B", "Desk B", 1, 0, 1, 1, true}};
    context = new_cursor_capture_context(layout, runtime);
  }
  ~CaptureFixture() { stop_cursor_capture(context); }
  bool hook_thread_held() {
    return context.hook_thread->with([](std::optional<HookThread>& slot) { return slot.has_value(); }).value();
  }
  bool hooks_armed() {
    return context.hook_context->with([](std::shared_ptr<const CursorCaptureContext>& c) { return c != nullptr; })
        .value();
  }
};

TEST(CursorCaptureLifecycle, StartsOnceAndStops) {
  CaptureFixture f;
  const auto started = start_cursor_capture(f.context);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->enabled);
  EXPECT_TRUE(f.hooks_armed());
  // Sharing is on: the status, and no second hook thread.
  const auto again = start_cursor_capture(f.context);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->enabled);

  stop_cursor_capture(f.context);
  EXPECT_FALSE(f.context.enabled->load());
  EXPECT_FALSE(f.hook_thread_held());
  EXPECT_FALSE(f.hooks_armed());
  EXPECT_FALSE(cursor_capture_status(f.context)->enabled);
  stop_cursor_capture(f.context);  // a second stop finds nothing to do

  // Two starts at once: one spawns the thread, the other answers the status.
  auto first = std::async(std::launch::async, [&] { return start_cursor_capture(f.context); });
  auto second = std::async(std::launch::async, [&] { return start_cursor_capture(f.context); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(f.context.enabled->load());
}

TEST(CursorCaptureLifecycle, TheLocalPointerCrossesIntoTheLinkedComputer) {
  CaptureFixture f;
  ASSERT_TRUE(start_cursor_capture(f.context));
  using platform::emulated::feed_local_input;
  // From the centre to the column before the last: recorded only.
  EXPECT_TRUE(feed_local_input({{"type", "move"}, {"dx", 958}, {"dy", 0}}).passed);
  const auto crossing = feed_local_input({{"type", "move"}, {"dx", 1}, {"dy", 0}});
  EXPECT_FALSE(crossing.passed);
  const auto status = cursor_capture_status(f.context);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->active_computer_id, "B");
  const auto sent = drain_json(*session_of(f.context.runtime, "B").sender);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "computer.pointer");
  // While captured, the keyboard's named keys go to B and unnamed ones stay here.
  EXPECT_FALSE(feed_local_input({{"type", "key"}, {"vk", 65}, {"down", true}}).passed);
  EXPECT_TRUE(feed_local_input({{"type", "key"}, {"vk", 124}, {"down", true}}).passed);
  EXPECT_EQ(drain_json(*session_of(f.context.runtime, "B").sender).size(), 1u);

  // Stopping ends the capture: the key held on B is released, then control handed back.
  stop_cursor_capture(f.context);
  const auto released = drain_json(*session_of(f.context.runtime, "B").sender);
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0]["down"], false);
  EXPECT_EQ(released[1]["type"], "computer.control.release");
  EXPECT_FALSE(cursor_capture_status(f.context)->active_computer_id);
  EXPECT_TRUE(feed_local_input({{"type", "move"}, {"dx", -500}, {"dy", 0}}).passed);
}

}  // namespace
}  // namespace korvanet::computers::cursor_capture_tests

namespace korvanet::computers::cursor_capture_tests {
namespace {

// A desktop whose hooks are scripted, for one process: set before the description is first read,
// or the suite is skipped (a run of the whole program reads the description once, for all).
bool use_scripted_hooks(const json& hooks) {
  static testing::TempDir dir;
  const auto path = dir.path() / "desktop.json";
  testing::write_text(path, json{{"inputHooks", hooks}}.dump());
  ::setenv("KORVANET_EMULATED_DESKTOP", path.c_str(), 0);
  const auto& description = platform::emulated::desktop_description();
  return description.contains("inputHooks") && description["inputHooks"] == hooks;
}

TEST(CursorCaptureKeyboardFailure, TheMouseHookIsRemovedAgainAndTheTextAnswered) {
  if (!use_scripted_hooks({{"keyboardInstallError", "Access is denied."}})) GTEST_SKIP() << "another desktop";
  CaptureFixture f;
  const auto started = start_cursor_capture(f.context);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Windows keyboard monitor unavailable: Access is denied.");
  EXPECT_FALSE(f.context.enabled->load());
  EXPECT_FALSE(f.hooks_armed());
  // The mouse hook is gone again: the desktop's own moves pass untouched.
  EXPECT_TRUE(platform::emulated::feed_local_input({{"type", "move"}, {"dx", 5}, {"dy", 0}}).passed);
}

TEST(CursorCaptureLateReport, TheStartGivesUpAndTheLateThreadNeverPumps) {
  if (!use_scripted_hooks({{"installDelayMs", 3500}})) GTEST_SKIP() << "another desktop";
  CaptureFixture f;
  const auto started = start_cursor_capture(f.context);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Windows input monitor did not start");
  EXPECT_FALSE(f.context.enabled->load());
  // The stop waits only for the late thread's installs, which it then removes unused.
  stop_cursor_capture(f.context);
  EXPECT_FALSE(f.hook_thread_held());
  EXPECT_FALSE(f.hooks_armed());
  EXPECT_FALSE(f.context.enabled->load());
}

}  // namespace
}  // namespace korvanet::computers::cursor_capture_tests
