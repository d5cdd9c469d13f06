// The emulated desktop applies injected mouse input to its model and journals every record.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/mouse.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::platform {
namespace {

TEST(EmulatedMouse, AppliesRecordsOnTheDefaultMonitorAndJournalsThem) {
  testing::TempDir dir;
  const auto journal = dir / "journal.jsonl";
  // The journal's file is fixed at its first use; no other test of this program journals.
  ::setenv("KORVANET_EMULATION_JOURNAL", journal.c_str(), 1);
  auto& m = mouse();
  EXPECT_EQ(m.virtual_screen(), (ScreenRect{0, 0, 1920, 1080}));
  ASSERT_TRUE(m.cursor_position());
  EXPECT_EQ(*m.cursor_position(), (ScreenPoint{960, 540}));

  const MouseRecord records[] = {{5000, -20, 0, kMouseMove}, {0, 0, 0, kMouseLeftDown}, {0, 0, -24, kMouseWheel}};
  EXPECT_EQ(m.inject_mouse(records).inserted, 3u);
  EXPECT_EQ(*m.cursor_position(), (ScreenPoint{1919, 520}));  // kept on the monitor

  const MouseRecord centre{32768, 32768, 0, kMouseMove | kMouseVirtualDesk | kMouseAbsolute};
  m.inject_mouse({&centre, 1});
  EXPECT_EQ(*m.cursor_position(), (ScreenPoint{960, 540}));
  EXPECT_TRUE(m.set_cursor_position(-50, 2000).accepted);
  EXPECT_EQ(*m.cursor_position(), (ScreenPoint{0, 1079}));

  auto simulator = create_pointer_simulator();
  ASSERT_TRUE(simulator);
  ASSERT_TRUE((*simulator)->move_relative(10, 10));
  ASSERT_TRUE((*simulator)->release(PointerButton::left));
  EXPECT_EQ(*m.cursor_position(), (ScreenPoint{10, 1079}));

  std::vector<nlohmann::json> lines;
  std::istringstream in(testing::read_text(journal));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]["effect"], "mouse_input");
  EXPECT_EQ(lines[0]["cursorX"], 1919);
  EXPECT_EQ(lines[1]["leftDown"], true);
  EXPECT_EQ(lines[2]["mouseData"], -24);
  EXPECT_EQ(lines[2]["flags"], "0x0800");
  EXPECT_EQ(lines[4]["effect"], "cursor_position");
  EXPECT_EQ(lines[5]["effect"], "simulated_pointer");
  EXPECT_EQ(lines[6]["action"], "release");
  EXPECT_EQ(lines[6]["leftDown"], false);
}

}  // namespace
}  // namespace korvanet::platform
