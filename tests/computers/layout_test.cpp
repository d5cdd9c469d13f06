#include "computers/stores/layout_store.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace korvanet::computers {
namespace {

ComputerPlacement placement_at(std::string id, double x, double y, double width = 1, double height = 1) {
  return ComputerPlacement{id, "Computer " + id.substr(0, 8), x, y, width, height, true};
}

std::string layout_verdict(const Placements& placements) {
  auto valid = validate_computer_layout(placements);
  return valid ? std::string("valid") : valid.error();
}

constexpr const char* kDetachedText = "Every linked computer must touch this computer or another linked computer";
constexpr const char* kBoundsText = "Computer positions or sizes are outside the layout bounds";
constexpr const char* kIdsText = "Linked computer IDs must be unique and nonempty";
constexpr const char* kNamesText = "Linked computer names must be between 1 and 120 characters";

TEST(ComputerLayoutRules, Thresholds) {
  const double nan = std::nan("");
  const auto named = [](std::string name) {
    ComputerPlacement p = placement_at("a", 1, 0);
    p.name = std::move(name);
    return p;
  };
  const struct {
    const char* what;
    Placements placements;
    std::string verdict;
  } cases[] = {
      {"empty", {}, "valid"},
      {"reaching 0.03 into this computer", {placement_at("a", 0.97, 0)}, "valid"},
      {"reaching 0.04 into this computer", {placement_at("a", 0.96, 0)}, "Computer a overlaps another computer"},
      {"a gap of 0.03", {placement_at("a", 1.03, 0)}, "valid"},
      {"a gap of 0.04", {placement_at("a", 1.04, 0)}, kDetachedText},
      {"sharing 0.1 of the edge", {placement_at("a", 1, 0.9)}, kDetachedText},
      {"sharing 0.12 of the edge", {placement_at("a", 1, 0.88)}, "valid"},
      {"below, sharing the whole edge", {placement_at("a", 0, 1)}, "valid"},
      {"corner only", {placement_at("a", 1, 1)}, kDetachedText},
      {"through another computer", {placement_at("a", 1, 0), placement_at("b", 2, 0)}, "valid"},
      {"listed before its neighbour", {placement_at("b", 2, 0), placement_at("a", 1, 0)}, "valid"},
      {"overlapping each other",
       {placement_at("a", 1, 0), placement_at("b", 1.5, 0)},
       "Computer b overlaps another computer"},
      {"size 0.05", {placement_at("a", 1, 0, 0.05, 0.2)}, "valid"},
      {"size 16", {placement_at("a", 1, 0, 16, 16)}, "valid"},
      {"size 0.049", {placement_at("a", 1, 0, 0.049, 1)}, kBoundsText},
      {"size 16.01", {placement_at("a", 1, 0, 1, 16.01)}, kBoundsText},
      {"y of 32", {placement_at("a", 0, 32), placement_at("b", 1, 0)}, kDetachedText},
      {"y of 32.5", {placement_at("a", 0, 32.5)}, kBoundsText},
      {"a NaN", {placement_at("a", 1, nan)}, kBoundsText},
      {"an infinite width", {placement_at("a", 1, 0, INFINITY, 1)}, kBoundsText},
      {"an empty id", {placement_at("", 1, 0)}, kIdsText},
      {"an id of 129 bytes", {placement_at(std::string(129, 'i'), 1, 0)}, kIdsText},
      {"an id of 128 bytes", {placement_at(std::string(128, 'i'), 1, 0)}, "valid"},
      {"a repeated id", {placement_at("a", 1, 0), placement_at("a", -1, 0)}, kIdsText},
      {"a name of 120 bytes", {named(std::string(120, 'n'))}, "valid"},
      {"a name of 121 bytes", {named(std::string(121, 'n'))}, kNamesText},
      {"a name of spaces", {named("  \t ")}, kNamesText},
      {"the reserved id", {placement_at("local", 1, 0)}, kDetachedText},
      {"six computers",
       {placement_at("a", 1, 0), placement_at("b", -1, 0), placement_at("c", 0, -1), placement_at("d", 0, 1),
        placement_at("e", 2, 0), placement_at("f", 3, 0)},
       "A layout supports up to 5 linked computers"},
      {"disabled still counts", {ComputerPlacement{"a", "A", 1.04, 0, 1, 1, false}}, kDetachedText},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_verdict(c.placements), c.verdict) << c.what;
}

TEST(ComputerLayoutRules, PlacementGoesRightLeftAboveBelowThenBesideTheFirst) {
  Placements layout;
  const std::pair<double, double> expected[] = {{1, 0}, {-1, 0}, {0, -1}, {0, 1}, {2, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    ComputerPlacement next{"c" + std::to_string(i), "Computer", 0, 0, 1, 1, true};
    ASSERT_TRUE(place_new_computer(layout, next)) << i;
    ASSERT_EQ(layout.size(), i + 1);
    EXPECT_EQ(layout.back().x, expected[i].first) << i;
    EXPECT_EQ(layout.back().y, expected[i].second) << i;
  }
  const Placements before = layout;
  auto sixth = place_new_computer(layout, ComputerPlacement{"c5", "Computer", 0, 0, 1, 1, true});
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), "You can link up to 5 computers");
  EXPECT_EQ(layout, before);

  // A list that is itself invalid leaves no spot.
  Placements broken{placement_at("a", 5, 5)};
  auto none = place_new_computer(broken, placement_at("b", 0, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No adjacent space is available for this computer");
  EXPECT_EQ(broken.size(), 1u);

  // The new computer keeps its size: left of this computer is x = -width.
  Placements wide{placement_at("a", 1, 0)};
  ASSERT_TRUE(place_new_computer(wide, placement_at("w", 0, 0, 2, 0.5)));
  EXPECT_EQ(wide.back().x, -2);
  EXPECT_EQ(wide.back().y, 0);
}

TEST(ComputerLayoutRules, RemovingMovesAnAttachedComputerNextToThisOne) {
  Placements layout{placement_at("a", 1, 0), placement_at("b", 2, 0), placement_at("c", -1, 0)};
  ASSERT_TRUE(remove_computer_from_layout(layout, "a"));
  ASSERT_EQ(layout.size(), 2u);
  // b lost its neighbour: it takes the first free spot beside this computer.
  EXPECT_EQ(layout[0].id, "b");
  EXPECT_EQ(layout[0].x, 1);
  EXPECT_EQ(layout[0].y, 0);
  EXPECT_EQ(layout[1], placement_at("c", -1, 0));

  Placements untouched{placement_at("a", 1, 0), placement_at("c", -1, 0)};
  ASSERT_TRUE(remove_computer_from_layout(untouched, "a"));
  EXPECT_EQ(untouched, Placements{placement_at("c", -1, 0)});
  ASSERT_TRUE(remove_computer_from_layout(untouched, "missing"));
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(ComputerLayoutRules, LocalizingAReceivedLayout) {
  // The sender sees this desktop ("me") to its right and "other" below itself.
  const Placements received{placement_at("me", 1, 0), placement_at("other", 0, 1)};
  auto local = localize_shared_layout(received, "sender", "Sender", "me");
  ASSERT_TRUE(local) << local.error();
  ASSERT_EQ(local->size(), 2u);
  EXPECT_EQ((*local)[0], (ComputerPlacement{"sender", "Sender", -1, 0, 1, 1, true}));
  EXPECT_EQ((*local)[1], placement_at("other", -1, 1));
  // The sender's row in this desktop's file reads "y": 0.0, not "-0.0" (== cannot tell them apart).
  EXPECT_FALSE(std::signbit((*local)[0].y));
  EXPECT_EQ(write_computer_layout_file(*local)->find("-0.0"), std::string::npos);

  // Scaled: this desktop is half the sender's size there, so the sender is twice this one's.
  auto scaled = localize_shared_layout(Placements{placement_at("me", 1, 0, 0.5, 0.5)}, "sender", "Sender", "me");
  ASSERT_TRUE(scaled) << scaled.error();
  EXPECT_EQ((*scaled)[0], (ComputerPlacement{"sender", "Sender", -2, 0, 2, 2, true}));

  auto absent = localize_shared_layout(Placements{placement_at("x", 1, 0)}, "sender", "Sender", "me");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "The shared arrangement does not include this computer");
  auto invalid = localize_shared_layout(Placements{placement_at("me", 1.04, 0)}, "sender", "Sender", "me");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), kDetachedText);
}

}  // namespace
}  // namespace korvanet::computers
