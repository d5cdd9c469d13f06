// Pointer motion and acceleration: the worked examples, table-driven.
#include <cmath>

#include <gtest/gtest.h>

#include "trackpad_harness.hpp"

namespace korvanet::input {
namespace {

using nlohmann::json;
using testing::TrackpadHarness;

std::vector<int> move_x_per_tick(TrackpadHarness& h, int n) {
  std::vector<int> xs;
  for (const auto& tick : h.ticks(n)) {
    int x = 0;
    for (const auto& r : tick) {
      EXPECT_EQ(r.flags, platform::kMouseMove);
      x += r.dx;
    }
    xs.push_back(x);
  }
  return xs;
}

TEST(PointerMotion, WorkedExamples) {
  struct Case {
    const char* name;
    json move;
    double gain;  // of the first move
    int spread;
    std::vector<int> xs;  // per tick
  };
  const Case cases[] = {
      {"default curve, 60 Hz, 10 points",
       {{"event", "move"}, {"dx", 10}, {"dy", 0}, {"dt", 1.0 / 60}},
       1.666,
       4,
       {4, 4, 4, 5, 0, 0}},
      {"default curve, slow", {{"event", "move"}, {"dx", 1}, {"dy", 0}, {"dt", 1.0 / 60}}, 0.953, 4, {0, 0, 1, 0, 0}},
      {"default curve, 10 Hz spreads over 10 ticks",
       {{"event", "move"}, {"dx", 10}, {"dy", 0}, {"dt", 0.1}},
       0.9866,
       10,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"optical, slow keeps gain 3",
       {{"event", "move"}, {"dx", 0.2}, {"dy", 0}, {"dt", 1.0 / 60}, {"profile", "optical"}},
       3.0,
       1,
       {1, 0}},
      {"optical, fast raises the gain towards 34",
       {{"event", "move"}, {"dx", 0.6}, {"dy", 0.8}, {"dt", 1.0 / 60}, {"profile", "optical"}},
       22.22,
       1,
       {13, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadHarness h;
    ASSERT_TRUE(h.apply(c.move));
    const double length = std::hypot(c.move["dx"].get<double>(), c.move["dy"].get<double>());
    EXPECT_NEAR(std::hypot(h.state.pending_motion.x, h.state.pending_motion.y) / length, c.gain, 5e-4);
    EXPECT_EQ(h.state.motion_spread, c.spread);
    EXPECT_EQ(move_x_per_tick(h, static_cast<int>(c.xs.size())), c.xs);
  }
}

TEST(PointerMotion, TinyMoveOnlyUpdatesTiming) {
  TrackpadHarness h;
  ASSERT_TRUE(h.apply({{"event", "move"}, {"dx", 0.02}, {"dy", -0.02}, {"dt", 0.05}}));
  EXPECT_TRUE(h.state.motion_active);
  EXPECT_EQ(h.state.frame_interval, 0.05);
  EXPECT_TRUE(h.state.last_move_at);
  EXPECT_EQ(h.state.pending_motion.x, 0.0);
  EXPECT_EQ(h.state.motion_spread, 0);
  EXPECT_TRUE(h.ticks(3)[0].empty());
}

TEST(PointerMotion, ReversalDiscardsWhatWasPending) {
  TrackpadHarness h;
  ASSERT_TRUE(h.apply({{"event", "move"}, {"dx", 5}, {"dy", 0}, {"dt", 1.0 / 60}}));
  auto first = move_x_per_tick(h, 1);
  EXPECT_GT(first[0], 0);
  ASSERT_TRUE(h.apply({{"event", "move"}, {"dx", -5}, {"dy", 0}, {"dt", 1.0 / 60}}));
  for (int x : move_x_per_tick(h, 6)) EXPECT_LE(x, 0);
}

TEST(PointerMotion, FrameIntervalFollowsArrivalTimesWithoutDt) {
  TrackpadHarness h;
  const json move = {{"event", "move"}, {"dx", 1}, {"dy", 0}};
  ASSERT_TRUE(h.apply(move));
  EXPECT_DOUBLE_EQ(h.state.frame_interval, 1.0 / 60);
  h.advance(std::chrono::milliseconds(16));
  ASSERT_TRUE(h.apply(move));
  const double once = 1.0 / 60 + (0.016 - 1.0 / 60) * 0.65;
  EXPECT_DOUBLE_EQ(h.state.frame_interval, once);
  h.advance(std::chrono::milliseconds(16));
  ASSERT_TRUE(h.apply(move));
  EXPECT_DOUBLE_EQ(h.state.frame_interval, once + (0.016 - once) * 0.65);
  const double before = h.state.frame_interval;
  h.advance(std::chrono::milliseconds(200));  // a pause says nothing about the device's rate
  ASSERT_TRUE(h.apply(move));
  EXPECT_DOUBLE_EQ(h.state.frame_interval, before);
}

TEST(PointerMotion, TooSmallShareIsDroppedNotCarried) {
  TrackpadHarness h;
  h.state.motion_active = true;
  h.state.pending_motion = {0.02, 0.01};
  h.state.motion_spread = 1;
  EXPECT_TRUE(h.ticks(1)[0].empty());
  EXPECT_EQ(h.state.pending_motion.x, 0.0);
  EXPECT_EQ(h.state.subpixel_remainder.x, 0.0);
}

TEST(PointerMotion, RefusedMoveGoesThroughTheFallback) {
  TrackpadHarness h;
  h.mouse->refuse = [](const platform::MouseRecord& r) { return r.flags == platform::kMouseMove; };
  ASSERT_TRUE(h.apply({{"event", "move"}, {"dx", 10}, {"dy", 0}, {"dt", 1.0 / 60}}));
  h.ticks(4);
  EXPECT_EQ(*h.fallback_actions, (std::vector<std::string>{"move 4 0", "move 4 0", "move 4 0", "move 4 0"}));
  EXPECT_TRUE(h.log->empty());

  *h.fallback_error = "no input desktop";
  h.state.fallback.reset();
  ASSERT_TRUE(h.apply({{"event", "move"}, {"dx", 10}, {"dy", 0}, {"dt", 1.0 / 60}}));
  auto r = flush_trackpad_motion(h.state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "move failed: no input desktop; fallback failed");

  *h.fallback_create_error = "no facility";
  h.state.fallback.reset();
  r = flush_trackpad_motion(h.state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "trackpad unavailable: no facility");
}

}  // namespace
}  // namespace korvanet::input
