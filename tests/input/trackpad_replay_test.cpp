// Seeded replay of malformed and extreme trackpad input through the reader and the worker:
// nothing crashes or trips the sanitizers, and the injected records stay within their bounds.
#include <random>

#include <gtest/gtest.h>

#include "trackpad_harness.hpp"

namespace korvanet::input {
namespace {

using nlohmann::json;

json random_value(std::mt19937_64& rng) {
  static const json values[] = {0,
                                1,
                                -1,
                                2.5,
                                1e308,
                                -1e308,
                                1e-320,
                                0.004,
                                1.0 / 60,
                                300,
                                -300,
                                18446744073709551615ULL,
                                256,
                                "1",
                                true,
                                false,
                                nullptr,
                                "left",
                                "right",
                                "space_left",
                                "space_right",
                                "optical",
                                json::array(),
                                json::object()};
  return values[rng() % std::size(values)];
}

json random_event(std::mt19937_64& rng) {
  static const char* events[] = {"contact", "move", "scroll", "click", "button", "system_gesture", "reset", "tap"};
  static const char* members[] = {"active",  "fingers", "dx",  "dy",     "dt",
                                  "profile", "natural", "seq", "button", "gesture"};
  json event = json::object();
  if (rng() % 20 != 0) event["event"] = events[rng() % std::size(events)];
  for (const char* m : members) {
    if (rng() % 3 != 0) event[m] = random_value(rng);
  }
  // Mostly well-formed values, so that the worker sees many events.
  if (rng() % 2) {
    event["dx"] = static_cast<double>(static_cast<int>(rng() % 81) - 40) / 2;
    event["dy"] = static_cast<double>(static_cast<int>(rng() % 81) - 40) / 2;
    event["active"] = rng() % 2 == 0;
    event["button"] = rng() % 2 ? "left" : "right";
    event["gesture"] = "space_left";
    event["fingers"] = static_cast<int>(rng() % 4);
    event["seq"] = static_cast<std::uint64_t>(rng() % 200);
  }
  return event;
}

TEST(TrackpadReplay, SeededMalformedAndExtremeInput) {
  std::mt19937_64 rng(20261215);
  testing::TrackpadHarness h;
  int applied = 0;
  for (int i = 0; i < 20000; ++i) {
    auto event = read_trackpad_event(random_event(rng));
    if (event) {
      ++applied;
      const char* tokens[] = {"A", "B", "C"};
      (void)apply_trackpad_event(h.state, {*event, tokens[rng() % 3]});
    }
    h.advance(std::chrono::microseconds(rng() % 9000));
    if (rng() % 2) (void)flush_trackpad_motion(h.state);
    ASSERT_EQ(h.state.button_owner.has_value(), h.state.held_button.has_value());
    ASSERT_LE(h.state.motion_spread, 10);
  }
  EXPECT_GT(applied, 5000);
  for (const auto& r : h.mouse->records()) {
    if (r.flags == platform::kMouseWheel || r.flags == platform::kMouseHorizontalWheel) {
      ASSERT_EQ(r.mouse_data % 12, 0);
      ASSERT_LE(std::abs(r.mouse_data), 144);
    }
  }
}

}  // namespace
}  // namespace korvanet::input
