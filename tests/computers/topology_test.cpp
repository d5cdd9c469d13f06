// This desktop's displays as a topology, and the input paths' copy that is at most 500 ms old.
#include <gtest/gtest.h>

#include "computers/links/display_topology.hpp"
#include "computers/links/handles.hpp"
#include "runtime_fixtures.hpp"

namespace korvanet::computers::topology_tests {
namespace {

using platform::MonitorInfo;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

MonitorInfo monitor_at(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                       bool primary = false) {
  return {"\\\\.\\DISPLAY", left, top, left + width, top + height, primary};
}

DisplayMonitor expected_monitor(std::uint32_t id, bool primary, double x, double y, double width, double height) {
  return {id,
          "external",
          primary,
          x,
          y,
          width,
          height,
          static_cast<std::uint64_t>(width),
          static_cast<std::uint64_t>(height)};
}

TEST(DisplayTopologyFromMonitors, BoundingBoxIdsFromOneAndTheFallback) {
  struct Case {
    const char* name;
    std::vector<std::optional<MonitorInfo>> monitors;
    platform::ScreenSize screen;
    double width, height;
    std::vector<DisplayMonitor> expected;
  };
  const std::vector<Case> cases = {
      {"one primary",
       {monitor_at(0, 0, 1920, 1080, true)},
       {},
       1920,
       1080,
       {expected_monitor(1, true, 0, 0, 1920, 1080)}},
      {"a second monitor left of and below the primary's top",
       {monitor_at(0, 0, 1920, 1080, true), monitor_at(-1280, 200, 1280, 1024)},
       {},
       3200,
       1224,
       {expected_monitor(1, true, 1280, 0, 1920, 1080), expected_monitor(2, false, 0, 200, 1280, 1024)}},
      {"ids follow the enumeration, not the primary",
       {monitor_at(-1280, 200, 1280, 1024), monitor_at(0, 0, 1920, 1080, true)},
       {},
       3200,
       1224,
       {expected_monitor(1, false, 0, 200, 1280, 1024), expected_monitor(2, true, 1280, 0, 1920, 1080)}},
      {"unreadable and empty monitors take no id",
       {std::nullopt, monitor_at(0, 0, 0, 1080), monitor_at(0, 0, 1920, 1080, true), std::nullopt,
        monitor_at(1920, -100, 1024, 768)},
       {},
       2944,
       1180,
       {expected_monitor(1, true, 0, 100, 1920, 1080), expected_monitor(2, false, 1920, 0, 1024, 768)}},
      {"no monitor: the primary screen's size",
       {},
       {2560, 1440},
       2560,
       1440,
       {expected_monitor(1, true, 0, 0, 2560, 1440)}},
      {"no readable monitor and no screen size: 1 x 1",
       {std::nullopt},
       {0, 0},
       1,
       1,
       {expected_monitor(1, true, 0, 0, 1, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto topology = display_topology_from_monitors(c.monitors, c.screen);
    EXPECT_EQ(topology.width, c.width);
    EXPECT_EQ(topology.height, c.height);
    EXPECT_FALSE(topology.supports_macos_gestures);
    EXPECT_EQ(topology.monitors, c.expected);
  }
}

TEST(DisplayTopologyFromMonitors, NoLimitIsAppliedHere) {
  std::vector<std::optional<MonitorInfo>> many;
  for (int i = 0; i < 17; ++i) many.push_back(monitor_at(i * 2000, 0, 2000, 1000, i == 0));
  const auto topology = display_topology_from_monitors(many, {});
  EXPECT_EQ(topology.monitors.size(), 17u);
  EXPECT_EQ(topology.width, 34000);
  EXPECT_FALSE(is_valid_display_topology(topology));
}

TEST(ReadDisplayTopology, ReadsTheEmulatedDesktop) {
  const auto topology = read_display_topology();
  ASSERT_FALSE(topology.monitors.empty());
  EXPECT_TRUE(is_valid_display_topology(topology));
  EXPECT_EQ(topology.monitors.front().id, 1u);
}

TEST(CurrentInputTopology, ReadsWhenAbsentOrHalfASecondOld) {
  InputTopologyCache cache;
  const Clock::time_point start{std::chrono::seconds(1000)};
  Clock::time_point clock = start;
  int reads = 0;
  const auto read = [&] {
    ++reads;
    return runtime_fixtures::topology_of(100.0 * reads, 10);
  };
  const auto now = [&] { return clock; };
  struct Step {
    milliseconds at;
    int reads_after;
    double width;
  };
  const Step steps[] = {
      {milliseconds(0), 1, 100},     // the first call always reads
      {milliseconds(100), 1, 100},   // 100 ms later: the copy
      {milliseconds(499), 1, 100},   // still the copy
      {milliseconds(500), 2, 200},   // 500 ms after the read: afresh
      {milliseconds(200), 2, 200},   // a clock that went back counts as no time elapsed
      {milliseconds(1600), 3, 300},  // over a second
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    clock = start + step.at;
    auto topology = current_input_topology(cache, read, now);
    ASSERT_TRUE(topology.has_value());
    EXPECT_EQ(reads, step.reads_after);
    EXPECT_EQ(topology->width, step.width);
  }
}

TEST(CurrentInputTopology, TheTimeIsTakenAfterTheRead) {
  InputTopologyCache cache;
  Clock::time_point clock{std::chrono::seconds(5)};
  int reads = 0;
  // A slow read: the clock moves on while it runs.
  const auto read = [&] {
    ++reads;
    clock += milliseconds(300);
    return runtime_fixtures::topology_of(100, 10);
  };
  const auto now = [&] { return clock; };
  ASSERT_TRUE(current_input_topology(cache, read, now));
  clock += milliseconds(400);
  ASSERT_TRUE(current_input_topology(cache, read, now));
  EXPECT_EQ(reads, 1);
}

TEST(CurrentInputTopology, TheHookPathKeepsItsCopyUntilItIs500MsOldByTheSteadyClock) {
  // A copy stamped `age` ago with a marker size: kept while younger than 500 ms (well inside the
  // age, and close to its end, where the precise clock decides), read afresh from then on.
  const struct {
    milliseconds age;
    bool kept;
  } cases[] = {{milliseconds(0), true},     {milliseconds(300), true},  {milliseconds(440), true},
               {milliseconds(470), true},   {milliseconds(500), false}, {milliseconds(520), false},
               {milliseconds(5000), false}, {milliseconds(-200), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    InputTopologyCache cache;
    const auto marker = runtime_fixtures::topology_of(7, 7);
    **cache.cached.lock() = {Clock::now() - c.age, marker};
    // The hook path's own copy, taken before the cache is looked at by the others, answers alike.
    InputTopologySnapshot snapshot;
    auto copied = snapshot.current(cache);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(**copied == marker, c.kept);
    **cache.cached.lock() = {Clock::now() - c.age, marker};
    auto guard = lock_input_topology(cache);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(*(**guard).topology == marker, c.kept);
  }
}

TEST(CurrentInputTopology, TheHookPathsCopyFollowsEveryChangeOfTheCache) {
  InputTopologyCache cache;
  InputTopologySnapshot snapshot;
  const auto first = runtime_fixtures::topology_of(7, 7), second = runtime_fixtures::topology_of(9, 9);
  const auto current = [&] {
    auto copied = snapshot.current(cache);
    EXPECT_TRUE(copied.has_value());
    return copied ? **copied : DisplayTopology{};
  };
  **cache.cached.lock() = {Clock::now(), first};
  EXPECT_EQ(current(), first);
  // Kept while nothing changes, and while others only read a fresh copy.
  const auto stamp = cache.cached.stamp();
  EXPECT_EQ(current(), first);
  EXPECT_EQ(*current_input_topology(cache), first);
  EXPECT_EQ(cache.cached.stamp(), stamp);
  EXPECT_EQ(current(), first);
  // A change made through the cache's lock is seen by the next call.
  **cache.cached.lock() = {Clock::now(), second};
  EXPECT_EQ(current(), second);
  // A copy that came to its end is read afresh from the desktop.
  **cache.cached.lock() = {Clock::now() - milliseconds(600), first};
  EXPECT_EQ(current(), read_display_topology());
  EXPECT_EQ(current(), read_display_topology());
  runtime_fixtures::poison(cache.cached);
  auto failed = snapshot.current(cache);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "input topology lock poisoned");
}

TEST(CurrentInputTopology, APoisonedCacheFails) {
  InputTopologyCache cache;
  runtime_fixtures::poison(cache.cached);
  EXPECT_EQ(current_input_topology(cache).error(), "input topology lock poisoned");
}

TEST(CurrentInputTopology, CopiesOfTheRuntimeShareOneCache) {
  const auto runtime = runtime_fixtures::empty_runtime();
  const ComputerLinkRuntime copy = runtime;
  EXPECT_EQ(runtime.input_topology, copy.input_topology);
  auto first = current_input_topology(*copy.input_topology);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, read_display_topology());
}

}  // namespace
}  // namespace korvanet::computers::topology_tests
