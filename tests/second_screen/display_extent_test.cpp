#include "second_screen/display_extent.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "second_screen/display_layout.hpp"

namespace korvanet::second_screen {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t kUMax = std::numeric_limits<std::uint32_t>::max();

struct Display {
  std::string key;
  bool active = true;
  std::string mode = "extended";
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 1920, height = 1080;
  std::optional<std::pair<std::int32_t, std::int32_t>> position = std::nullopt;
};

SessionMap sessions_of(const std::vector<Display>& displays) {
  SessionMap map;
  for (const auto& d : displays) {
    auto session = new_display_session();
    {
      auto status = session->status.lock();
      (*status)->is_active = d.active;
      (*status)->display_mode = d.mode;
      (*status)->origin_x = d.x;
      (*status)->origin_y = d.y;
      (*status)->logical_width = d.width;
      (*status)->logical_height = d.height;
    }
    **session->position.lock() = d.position;
    map[d.key] = session;
  }
  return map;
}

TEST(LowestExtendedDisplay, PicksTheGreatestBottomThenYThenXOfLiveExtendedDisplays) {
  struct Case {
    const char* name;
    std::vector<Display> displays;
    std::optional<DisplayExtent> chosen;
  };
  const Case cases[] = {
      {"no session", {}, std::nullopt},
      {"mirror, primary and inactive sessions",
       {{"a", true, "mirror"}, {"b", true, "primary"}, {"c", false, "extended"}},
       std::nullopt},
      {"the mode word is compared byte for byte",
       {{"a", true, "Extended"}, {"b", true, "EXTENDED"}, {"c", true, "extended "}},
       std::nullopt},
      {"one extended display", {{"a", true, "extended", 10, 20, 800, 600}}, DisplayExtent{10, 20, 620, 800}},
      {"the reported position over the status origin",
       {{"a", true, "extended", 10, 20, 800, 600, std::pair(-5, 1000)}},
       DisplayExtent{-5, 1000, 1600, 800}},
      {"the lowest bottom edge wins",
       {{"a", true, "extended", 0, 1080, 1920, 1080},
        {"b", true, "extended", 0, 0, 1366, 1024},
        {"c", true, "mirror", 0, 5000, 100, 100}},
       DisplayExtent{0, 1080, 2160, 1920}},
      {"equal bottoms: the greater y",
       {{"a", true, "extended", 0, 100, 10, 500}, {"b", true, "extended", 0, 200, 20, 400}},
       DisplayExtent{0, 200, 600, 20}},
      {"equal bottoms and y: the greater x",
       {{"a", true, "extended", 50, 100, 10, 500}, {"b", true, "extended", 40, 100, 20, 500}},
       DisplayExtent{50, 100, 600, 10}},
      {"equal keys: the last one visited",
       {{"a", true, "extended", 0, 0, 10, 500}, {"b", true, "extended", 0, 0, 20, 500}},
       DisplayExtent{0, 0, 500, 20}},
      {"a bottom past the top of the range saturates",
       {{"a", true, "extended", 0, kMax - 10, 1, 100}},
       DisplayExtent{0, kMax - 10, kMax, 1}},
      {"a height read as a negative 32-bit value saturates below",
       {{"a", true, "extended", 0, kMin, 1, 0x80000000u}},
       DisplayExtent{0, kMin, kMin, 1}},
      {"the largest width is kept as it is",
       {{"a", true, "extended", kMin, 0, kUMax, 0}},
       DisplayExtent{kMin, 0, 0, kUMax}},
  };
  for (const auto& c : cases) {
    const auto map = sessions_of(c.displays);
    EXPECT_EQ(lowest_extended_display(map), c.chosen) << c.name;
  }
}

TEST(LowestExtendedDisplay, TheNewDisplayGoesCentredUnderTheChosenOne) {
  struct Case {
    std::optional<DisplayExtent> chosen;
    std::uint32_t new_width;
    std::pair<std::int32_t, std::int32_t> origin;
  };
  const Case cases[] = {
      {std::nullopt, 1194, kFirstDisplayOrigin},
      {DisplayExtent{0, 1080, 2160, 1920}, 1194, {363, 2160}},
      {DisplayExtent{100, 0, 10, 101}, 100, {100, 10}},  // 0.5 truncated
      {DisplayExtent{100, 0, 10, 100}, 101, {100, 10}},  // -0.5 truncated toward zero
      {DisplayExtent{100, 0, 10, 100}, 103, {99, 10}},   // -1.5 gives -1
      {DisplayExtent{
           kMax,
           0,
           kMax,
           kUMax,
       },
       0,
       {kMax, kMax}},
      {DisplayExtent{kMin, 0, kMin, 0}, kUMax, {kMin, kMin}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_origin_below(c.chosen, c.new_width), c.origin) << c.new_width;
  EXPECT_EQ(display_origin_below(std::nullopt, 0), std::pair(0, 1080));
}

TEST(LowestExtendedDisplay, TheNewLogicalWidthComesFromTheRequest) {
  struct Case {
    std::optional<std::uint32_t> logical;
    std::uint32_t width;
    double scale;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {1000u, 2388, 2.0, 1000},        {std::nullopt, 2388, 2.0, 1194},  {std::nullopt, 1001, 2.0, 501},
      {std::nullopt, 1920, 0.0, 1920}, {std::nullopt, 1920, -1.0, 1920}, {std::nullopt, kUMax, 1e-300, kUMax},
      {std::nullopt, 0, 2.0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(new_display_logical_width(c.logical, c.width, c.scale), c.expected) << c.width << " / " << c.scale;
  }
}

}  // namespace
}  // namespace korvanet::second_screen
