#include "input/trackpad_event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanet::input {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(TrackpadEventReader, ReadsVariantsWithTheirMembers) {
  auto move = read_trackpad_event(json::parse(R"({"type":"trackpad.event","event":"move","dx":3,"dy":-1.5})"));
  ASSERT_TRUE(move);
  const auto& m = std::get<trackpad_event::Move>(*move);
  EXPECT_EQ(m.dx, 3.0);
  EXPECT_EQ(m.dy, -1.5);
  EXPECT_FALSE(m.dt || m.profile || m.seq);

  auto scroll = read_trackpad_event(json::parse(R"({"event":"scroll","dx":0,"dy":2,"natural":null,"dt":0.016})"));
  ASSERT_TRUE(scroll);
  EXPECT_FALSE(std::get<trackpad_event::Scroll>(*scroll).natural);
  EXPECT_EQ(std::get<trackpad_event::Scroll>(*scroll).dt, 0.016);

  auto lift = read_trackpad_event(json::parse(R"({"event":"contact","active":false})"));
  ASSERT_TRUE(lift);
  const auto& c = std::get<trackpad_event::Contact>(*lift);
  EXPECT_FALSE(c.active);
  EXPECT_FALSE(c.fingers || c.seq);
  EXPECT_EQ(c.dx, 0.0);

  auto touch =
      read_trackpad_event(json::parse(R"({"event":"contact","active":true,"fingers":255,"seq":18446744073709551615})"));
  ASSERT_TRUE(touch);
  EXPECT_EQ(std::get<trackpad_event::Contact>(*touch).fingers, 255);
  EXPECT_EQ(std::get<trackpad_event::Contact>(*touch).seq, 18446744073709551615ULL);

  auto zero = read_trackpad_event(json::parse(R"({"event":"move","dx":1,"dy":1,"seq":0})"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(std::get<trackpad_event::Move>(*zero).seq, 0u);

  // A built value holds small positive integers as signed numbers.
  auto built = read_trackpad_event(json{{"event", "contact"}, {"active", true}, {"fingers", 2}, {"seq", 3}});
  ASSERT_TRUE(built);
  EXPECT_EQ(std::get<trackpad_event::Contact>(*built).fingers, 2);
  EXPECT_EQ(std::get<trackpad_event::Contact>(*built).seq, 3u);

  auto button = read_trackpad_event(json::parse(R"({"event":"button","button":"right","active":true,"seq":4})"));
  ASSERT_TRUE(button);
  EXPECT_EQ(std::get<trackpad_event::Button>(*button).button, TrackpadButton::right);
  auto gesture = read_trackpad_event(json::parse(R"({"event":"system_gesture","gesture":"space_right"})"));
  ASSERT_TRUE(gesture);
  EXPECT_EQ(std::get<trackpad_event::SystemGesture>(*gesture).gesture, TrackpadGesture::space_right);
  EXPECT_TRUE(std::holds_alternative<trackpad_event::Reset>(
      *read_trackpad_event(json::parse(R"({"event":"reset","anything":1})"))));
}

TEST(TrackpadEventReader, RefusesInvalidObjectsNamingTheProblem) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"event":"move","dx":1})", "`dy`"},
      {R"({"event":"move","dx":"1","dy":1})", "`dx`"},
      {R"({"event":"move","dx":null,"dy":1})", "`dx`"},
      {R"({"event":"click","button":"middle"})", "`left` or `right`"},
      {R"({"event":"contact","active":"true"})", "`active`"},
      {R"({"event":"contact","active":true,"fingers":256})", "`fingers`"},
      {R"({"event":"contact","active":true,"fingers":-1})", "`fingers`"},
      {R"({"event":"move","dx":1,"dy":1,"seq":2.5})", "`seq`"},
      {R"({"event":"move","dx":1,"dy":1,"seq":-3})", "`seq`"},
      {R"({"event":"scroll","dx":1,"dy":1,"natural":1})", "`natural`"},
      {R"({"event":"system_gesture","gesture":"left"})", "`space_left` or `space_right`"},
      {R"({"event":"swipe"})", "`contact`, `move`, `scroll`, `click`, `button`, `system_gesture`, `reset`"},
      {R"({"dx":1,"dy":1})", "`event`"},
      {R"([1])", "object"},
  };
  for (const auto& c : cases) {
    auto read = read_trackpad_event(json::parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error(), HasSubstr(c.error_part)) << c.text;
  }
}

TEST(TrackpadQueue, QueuesWithTheOwnerOrExplainsWhyNot) {
  auto [sender, receiver] = make_queue<QueuedTrackpadEvent>();
  ASSERT_TRUE(queue_trackpad_event(sender, json::parse(R"({"event":"click","button":"left"})"), "tok"));
  auto bad = queue_trackpad_event(sender, json::parse(R"({"event":"move","dx":1})"), "tok");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), ::testing::StartsWith("invalid trackpad event: "));
  queue_trackpad_reset(sender, "tok2");

  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->owner_token, "tok");
  EXPECT_TRUE(std::holds_alternative<trackpad_event::Click>(first->event));
  auto second = receiver.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->owner_token, "tok2");
  EXPECT_TRUE(std::holds_alternative<trackpad_event::Reset>(second->event));
  EXPECT_FALSE(receiver.try_recv());
}

TEST(TrackpadQueue, ClosedWorkerIsReported) {
  auto [sender, receiver] = make_queue<QueuedTrackpadEvent>();
  { auto gone = std::move(receiver); }
  auto r = queue_trackpad_event(sender, json::parse(R"({"event":"reset"})"), "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "trackpad worker unavailable: sending on a closed channel");
  queue_trackpad_reset(sender, "tok");  // ignored
}

}  // namespace
}  // namespace korvanet::input
