// Scroll smoothing and momentum: the worked examples, table-driven.
#include <gtest/gtest.h>

#include "trackpad_harness.hpp"

namespace korvanet::input {
namespace {

using nlohmann::json;
using testing::kNatural;
using testing::kTraditional;
using testing::TrackpadHarness;

// The wheel amount of each tick on one axis (0 for a tick without a record on it).
std::vector<int> wheel_per_tick(TrackpadHarness& h, int n, std::uint32_t flags = platform::kMouseWheel) {
  std::vector<int> out;
  for (const auto& tick : h.ticks(n)) {
    int amount = 0;
    for (const auto& r : tick) {
      if (r.flags == flags) amount += r.mouse_data;
    }
    out.push_back(amount);
  }
  return out;
}

json scroll(double dx, double dy) { return {{"event", "scroll"}, {"dx", dx}, {"dy", dy}, {"dt", 1.0 / 60}}; }

TEST(ScrollSmoothing, WorkedExamples) {
  struct Case {
    const char* name;
    std::pair<double, double> signs;
    json event;
    std::vector<int> wheel;
  };
  const Case cases[] = {
      {"10 points, traditional", kTraditional, scroll(0, 10), {0, 12, 0, 12, 0, 0, 0, 0, 0, 0}},
      {"10 points, natural", kNatural, scroll(0, 10), {0, -12, 0, -12, 0, 0, 0, 0, 0, 0}},
      {"40 points, traditional", kTraditional, scroll(0, 40), {24, 12, 24, 24, 0, 12, 0, 0, 0, 0, 0, 0}},
      {"a huge delta is capped at 12 units a tick", kTraditional, scroll(0, 100000), {144, 144, 144, 144}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadHarness h(c.signs);
    ASSERT_TRUE(h.apply(c.event));
    EXPECT_EQ(h.state.scroll_budget, 4);
    EXPECT_EQ(wheel_per_tick(h, static_cast<int>(c.wheel.size())), c.wheel);
  }
}

TEST(ScrollSmoothing, FirstTickOfTheTenPointExample) {
  TrackpadHarness h(kTraditional);
  ASSERT_TRUE(h.apply(scroll(0, 10)));
  h.ticks(1);
  EXPECT_NEAR(h.state.scroll_velocity.y, 0.82 * 1.874 / 4, 5e-4);
  EXPECT_EQ(h.state.scroll_spread, 3);
}

TEST(ScrollSmoothing, ChangeOfDirectionFirstEmitsWhatWasPending) {
  TrackpadHarness h(kTraditional);
  ASSERT_TRUE(h.apply(scroll(0, 40)));
  json natural = scroll(0, 40);
  natural["natural"] = true;
  ASSERT_TRUE(h.apply(natural));
  ASSERT_EQ(h.mouse->calls.size(), 1u);
  EXPECT_EQ(h.mouse->calls[0][0].mouse_data, 24);  // the old direction
  EXPECT_EQ(h.state.scroll_signs, kNatural);
  for (int amount : wheel_per_tick(h, 6)) EXPECT_LE(amount, 0);
  ASSERT_TRUE(h.apply(scroll(0, 40)));  // later events keep the new direction
  for (int amount : wheel_per_tick(h, 6)) EXPECT_LE(amount, 0);
}

TEST(ScrollSmoothing, TinyDeltaEarnsTicksButDecaysTheOldVelocity) {
  TrackpadHarness h(kTraditional);
  ASSERT_TRUE(h.apply(scroll(0, 40)));
  h.ticks(4);
  const double before = h.state.scroll_velocity.y;
  ASSERT_TRUE(h.apply(scroll(0, 0.005)));
  EXPECT_EQ(h.state.scroll_budget, 4);
  h.ticks(1);
  EXPECT_DOUBLE_EQ(h.state.scroll_velocity.y, before * 0.48);
}

TEST(ScrollMomentum, LiftStartsMomentumOnlyWhenFastAfterScrolling) {
  struct Case {
    const char* name;
    bool move_first;
    json lift;
    bool momentum;
  };
  const Case cases[] = {
      {"fast lift", false, {{"event", "contact"}, {"active", false}, {"dy", 300}}, true},
      {"fast lift with one finger",
       false,
       {{"event", "contact"}, {"active", false}, {"fingers", 1}, {"dy", 300}},
       true},
      {"fast lift with no finger left",
       false,
       {{"event", "contact"}, {"active", false}, {"fingers", 0}, {"dy", 300}},
       true},
      {"still lift", false, {{"event", "contact"}, {"active", false}}, false},
      {"two fingers still touching",
       false,
       {{"event", "contact"}, {"active", false}, {"fingers", 2}, {"dy", 300}},
       false},
      {"after a pointer move", true, {{"event", "contact"}, {"active", false}, {"dy", 300}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadHarness h(kTraditional);
    ASSERT_TRUE(h.apply(scroll(0, 40)));
    h.ticks(2);
    if (c.move_first) {
      ASSERT_TRUE(h.apply({{"event", "move"}, {"dx", 3}, {"dy", 0}}));
    }
    ASSERT_TRUE(h.apply(c.lift));
    EXPECT_EQ(h.state.momentum_active, c.momentum);
  }
}

TEST(ScrollMomentum, DecaysByTheSpeedTableUntilItStops) {
  TrackpadHarness h(kTraditional);
  ASSERT_TRUE(h.apply(scroll(0, 40)));
  ASSERT_TRUE(h.apply({{"event", "contact"}, {"active", false}, {"dy", 300}}));
  ASSERT_TRUE(h.state.momentum_active);
  ASSERT_FALSE(h.state.scroll_contact_active);
  double v = h.state.scroll_velocity.y;
  ASSERT_GT(v, 4);
  int ticks = 0;
  while (h.state.momentum_active && ticks < 5000) {
    const double factor = v > 4 && h.state.momentum_ticks < 20 ? 0.9975 : v > 36 ? 0.995 : v > 9 ? 0.991 : 0.982;
    for (const auto& tick : h.ticks(1)) {
      for (const auto& r : tick) {
        EXPECT_EQ(r.mouse_data % 12, 0);
        EXPECT_LE(std::abs(r.mouse_data), 144);
      }
    }
    ++ticks;
    if (!h.state.momentum_active) break;
    EXPECT_DOUBLE_EQ(h.state.scroll_velocity.y, v * factor);
    v = h.state.scroll_velocity.y;
  }
  EXPECT_FALSE(h.state.momentum_active);
  EXPECT_LT(v * 0.982, 0.04);
  EXPECT_EQ(h.state.scroll_velocity.y, 0.0);
  EXPECT_TRUE(h.ticks(5)[4].empty());
}

TEST(ScrollMomentum, NewScrollStopsMomentumAtOnce) {
  TrackpadHarness h(kTraditional);
  ASSERT_TRUE(h.apply(scroll(0, 40)));
  ASSERT_TRUE(h.apply({{"event", "contact"}, {"active", false}, {"dy", 300}}));
  h.ticks(3);
  ASSERT_TRUE(h.state.momentum_active);
  ASSERT_TRUE(h.apply(scroll(0, 0.005)));
  EXPECT_FALSE(h.state.momentum_active);
  EXPECT_EQ(h.state.scroll_velocity.y, 0.0);
  EXPECT_TRUE(h.state.scroll_contact_active);
}

TEST(ScrollInjection, RefusedAxesGoThroughTheFallbackOnlyOnce) {
  struct Case {
    const char* name;
    std::uint32_t refused_flags;
    std::vector<std::string> fallback;
    std::size_t delivered_records;
  };
  const Case cases[] = {
      {"vertical refused after horizontal delivered", platform::kMouseWheel, {"scroll 2 vertical"}, 1},
      {"horizontal refused", platform::kMouseHorizontalWheel, {"scroll -2 horizontal", "scroll 2 vertical"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackpadHarness h(kTraditional);
    h.mouse->refuse = [flags = c.refused_flags](const platform::MouseRecord& r) { return r.flags == flags; };
    ASSERT_TRUE(h.apply(scroll(40, 40)));
    h.ticks(1);
    EXPECT_EQ(*h.fallback_actions, c.fallback);
    EXPECT_EQ(h.mouse->records().size(), c.delivered_records);
    EXPECT_TRUE(h.log->empty());
  }
  TrackpadHarness h(kTraditional);
  h.mouse->refuse = [](const platform::MouseRecord&) { return true; };
  *h.fallback_error = "blocked";
  ASSERT_TRUE(h.apply(scroll(0, 40)));
  auto r = flush_trackpad_motion(h.state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "vertical scroll failed: blocked");
}

}  // namespace
}  // namespace korvanet::input
