#include <gtest/gtest.h>

#include "platform/emulated/display_model.hpp"
#include "second_screen/display_records.hpp"

namespace korvanet::second_screen {
namespace {

using nlohmann::json;

json monitor(const char* name, int x, int y, int w, int h, const char* adapter, bool primary = false) {
  return {{"deviceName", name}, {"x", x}, {"y", y}, {"width", w}, {"height", h}, {"adapter", adapter},
          {"primary", primary}};
}

struct Resolution {
  const char* what;
  json desktop;
  std::uint32_t id;
  std::optional<std::string> device;  // the record found, by device name
};

TEST(DisplayIds, ResolveToTheirMonitors) {
  const json two_virtual = {{"monitors",
                             {monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, "Generic adapter", true),
                              monitor("\\\\.\\DISPLAY9", 1920, 0, 2388, 1668, "Korvanet Virtual Display"),
                              monitor("\\\\.\\DISPLAY10", -2388, 0, 2388, 1668, "KORVANET virtual display")}}};
  const json one_virtual = {{"monitors",
                             {monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, "Generic adapter", true),
                              monitor("\\\\.\\DISPLAY2", 1920, 0, 1920, 1080, "korvanet display")}}};
  // The first virtual adapter is detached: the second keeps number 102.
  const json detached_first = {
      {"monitors",
       {monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, "Generic adapter", true),
        monitor("\\\\.\\DISPLAY3", 1920, 0, 1920, 1080, "Korvanet Virtual Display")}},
      {"displayAdapters", {{{"deviceName", "\\\\.\\DISPLAY2"}, {"description", "Korvanet Virtual Display"}}}}};
  const json no_primary = {{"monitors", {monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, "Generic adapter")}}};
  // Only ASCII letters are lowered: a capital Greek letter in the word does not match.
  const json non_ascii = {{"monitors",
                           {monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, "Generic adapter", true),
                            monitor("\\\\.\\DISPLAY2", 1920, 0, 1920, 1080, "Korv\xce\x91net display")}}};
  const std::vector<Resolution> cases = {
      {"primary", two_virtual, 100, "\\\\.\\DISPLAY1"},
      {"DISPLAY10 sorts before DISPLAY9", two_virtual, 101, "\\\\.\\DISPLAY10"},
      {"then DISPLAY9", two_virtual, 102, "\\\\.\\DISPLAY9"},
      {"one virtual adapter: the first", one_virtual, 101, "\\\\.\\DISPLAY2"},
      {"one virtual adapter: no second", one_virtual, 102, std::nullopt},
      {"detached adapter gives nothing", detached_first, 101, std::nullopt},
      {"later adapter keeps its number", detached_first, 102, "\\\\.\\DISPLAY3"},
      {"no primary flag", no_primary, 100, std::nullopt},
      {"id 0", two_virtual, 0, std::nullopt},
      {"id 99", two_virtual, 99, std::nullopt},
      {"id 103", two_virtual, 103, std::nullopt},
      {"non-ASCII letters are not lowered", non_ascii, 101, std::nullopt},
  };
  for (const auto& c : cases) {
    platform::emulated::DisplayModel displays(c.desktop);
    const auto found = enumerate_displays(c.id, displays);
    ASSERT_EQ(found.has_value(), c.device.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(found->device_name, *c.device) << c.what;
    }
  }
}

TEST(DisplayRecords, ListUsableMonitorsWithTheirLabels) {
  const json desktop = {
      {"monitors",
       {monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, "Generic adapter", true),
        {{"deviceName", "\\\\.\\DISPLAY2"},
         {"x", 1920},
         {"y", -200},
         {"width", 1280},
         {"height", 1024},
         {"adapter", ""},
         {"monitorDevice", "Dell U2412M"}},
        {{"deviceName", "\\\\.\\DISPLAY3"}, {"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}, {"unreadable", true}},
        monitor("\\\\.\\DISPLAY4", 0, 1080, 0, 600, "Empty rectangle")}}};
  platform::emulated::DisplayModel displays(desktop);
  const auto records = list_display_records(displays);
  const std::vector<DisplayRecord> expected = {
      {"\\\\.\\DISPLAY1", "Generic adapter", 0, 0, 1920, 1080, true},
      {"\\\\.\\DISPLAY2", "Dell U2412M", 1920, -200, 1280, 1024, false},  // the monitor device's description
  };
  EXPECT_EQ(records, expected);
}

TEST(DisplayRecords, DescribedForDiagnostics) {
  EXPECT_EQ(describe_display({"\\\\.\\DISPLAY1", "Generic adapter", 0, 0, 1920, 1080, true}),
            "\\\\.\\DISPLAY1 'Generic adapter' 1920x1080 at (0, 0) primary=true");
  EXPECT_EQ(describe_display({"\\\\.\\DISPLAY2", "", -1920, 10, 2388, 1668, false}),
            "\\\\.\\DISPLAY2 '' 2388x1668 at (-1920, 10) primary=false");
}

TEST(DisplayRecords, SeenAgainAfterAModeChange) {
  const json desktop = {{"monitors",
                         {monitor("\\\\.\\DISPLAY1", 0, 0, 1920, 1080, "Generic adapter", true),
                          {{"deviceName", "\\\\.\\DISPLAY2"},
                           {"x", 1920},
                           {"y", 0},
                           {"width", 2388},
                           {"height", 1668},
                           {"adapter", "Korvanet Virtual Display"},
                           {"modes", {{{"width", 2388}, {"height", 1668}}, {{"width", 1194}, {"height", 834}}}}}}}};
  platform::emulated::DisplayModel displays(desktop);
  using platform::DisplayMode;
  EXPECT_EQ(displays.change_display_settings("\\\\.\\DISPLAY2", DisplayMode{1920, 0, 1000, 700}, 0),
            platform::kChangeBadMode);
  EXPECT_EQ(displays.change_display_settings("\\\\.\\DISPLAY7", DisplayMode{0, 0, 1194, 834}, 0),
            platform::kChangeBadParam);
  // A staged change waits for the applying call.
  EXPECT_EQ(displays.change_display_settings("\\\\.\\DISPLAY2", DisplayMode{-1194, 0, 1194, 834},
                                             platform::kChangeNoReset | platform::kChangeUpdateRegistry),
            platform::kChangeSuccessful);
  EXPECT_EQ(enumerate_displays(101, displays)->x, 1920);
  EXPECT_EQ(displays.change_display_settings(std::nullopt, std::nullopt, 0), platform::kChangeSuccessful);
  const auto moved = enumerate_displays(101, displays);
  ASSERT_TRUE(moved);
  EXPECT_EQ((DisplayRecord{"\\\\.\\DISPLAY2", "Korvanet Virtual Display", -1194, 0, 1194, 834, false}), *moved);
  // Made primary, then detached.
  EXPECT_EQ(displays.change_display_settings("\\\\.\\DISPLAY2", std::nullopt, platform::kChangeSetPrimary), 0);
  EXPECT_EQ(enumerate_displays(100, displays)->device_name, "\\\\.\\DISPLAY2");
  EXPECT_EQ(displays.change_display_settings("\\\\.\\DISPLAY2", DisplayMode{0, 0, 0, 0}, 0), 0);
  EXPECT_FALSE(enumerate_displays(101, displays));
  EXPECT_FALSE(displays.display_mode("\\\\.\\DISPLAY2", platform::kCurrentDisplayMode));
  EXPECT_EQ(displays.display_mode("\\\\.\\DISPLAY2", 1)->width, 1194u);
}

}  // namespace
}  // namespace korvanet::second_screen
