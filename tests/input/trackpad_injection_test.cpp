#include "input/trackpad_injection.hpp"

#include <gtest/gtest.h>

#include "support/fake_mouse.hpp"

namespace korvanet::input {
namespace {

using platform::MouseRecord;
using testing::FakeMouse;

TEST(CursorPlacement, RefusedPlacementFallsBackToAnAbsoluteMove) {
  struct Case {
    std::int32_t x;
    std::int32_t nx;
  };
  const Case cases[] = {{-1920, 8}, {1919, 65527}, {-5000, 8}, {9000, (3839 * 65536 + 32768) / 3840}, {0, 32776}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    FakeMouse mouse;
    InjectionNotice notice;
    mouse.screen = {-1920, 0, 3840, 1080};
    mouse.placement = {false, 5};
    ASSERT_TRUE(set_cursor_position(mouse, notice, c.x, 540));
    ASSERT_EQ(mouse.records().size(), 1u);
    const auto record = mouse.records().front();
    EXPECT_EQ(record.dx, c.nx);
    EXPECT_EQ(record.dy, (540 * 65536 + 32768) / 1080);
    EXPECT_EQ(record.flags, 0xC001u);
  }
}

TEST(CursorPlacement, RefusalWithoutErrorCodeCountsAsDone) {
  FakeMouse mouse;
  InjectionNotice notice;
  mouse.placement = {false, 0};
  ASSERT_TRUE(set_cursor_position(mouse, notice, 10, 10));
  EXPECT_TRUE(mouse.calls.empty());

  mouse.placement = {false, 5};
  mouse.screen = {0, 0, 0, 0};
  auto r = set_cursor_position(mouse, notice, 10, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Windows desktop bounds are unavailable");
}

TEST(MouseInjection, PartialInsertionIsAnError) {
  FakeMouse mouse;
  InjectionNotice notice;
  mouse.refuse = [](const MouseRecord& r) { return r.flags == platform::kMouseLeftUp; };
  const MouseRecord click[] = {{0, 0, 0, platform::kMouseLeftDown}, {0, 0, 0, platform::kMouseLeftUp}};
  auto r = send_mouse_inputs(mouse, click, notice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Windows SendInput accepted 1 of 2 mouse events: Access is denied. (os error 5)");
  mouse.refuse = nullptr;
  EXPECT_FALSE(notice.printed);
  EXPECT_TRUE(send_mouse_inputs(mouse, click, notice));
  EXPECT_TRUE(notice.printed);
}

TEST(NaturalScrolling, SignsFollowTheTouchpadSetting) {
  struct Case {
    const char* name;
    std::optional<bool> natural;
    std::pair<double, double> signs;
  };
  const Case cases[] = {
      {"natural", true, {1, -1}},
      {"traditional", false, {-1, 1}},
      {"unreadable", std::nullopt, {1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(init_natural_scroll_signs(c.natural), c.signs);
  }
}

TEST(NaturalScrolling, AnUnsetSettingIsTraditional) {
  // This process describes no emulated desktop, so the touchpad setting is unset.
  EXPECT_EQ(platform::touchpad_natural_scrolling(), std::optional<bool>(false));
  EXPECT_EQ(natural_scroll_default(), (std::pair<double, double>{-1, 1}));
}

}  // namespace
}  // namespace korvanet::input
