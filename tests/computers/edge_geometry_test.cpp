// Where a pointer move leaves a computer, which placed computer lies beyond that edge, where it
// enters it, and the nearest monitor point of a topology.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "computers/sharing/edge_geometry.hpp"

namespace korvanet::computers {

void PrintTo(const EdgeTarget& t, std::ostream* os) {
  *os << "{" << t.id << ", along " << t.along << ", depth " << t.depth << ", edge " << static_cast<int>(t.edge) << "}";
}
void PrintTo(const NormalisedPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace edge_geometry_tests {
namespace {

constexpr double kEps = kMinimumCarriedDelta;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

ComputerPlacement placed(const char* id, double x, double y, double width = 1, double height = 1, bool enabled = true) {
  return {id, id, x, y, width, height, enabled};
}

struct Rect {
  double x, y, width, height;
};

DisplayTopology topology_of(double width, double height, const std::vector<Rect>& monitors) {
  DisplayTopology topology{width, height, {}, false};
  std::uint32_t id = 1;
  for (const auto& r : monitors) {
    topology.monitors.push_back({id, "external", id == 1, r.x, r.y, r.width, r.height,
                                 static_cast<std::uint64_t>(r.width), static_cast<std::uint64_t>(r.height)});
    ++id;
  }
  return topology;
}

// This computer with a neighbour on each side.
const std::vector<ComputerPlacement> kAround = {placed("east", 1, 0), placed("west", -1, 0), placed("north", 0, -1),
                                                placed("south", 0, 1)};

TEST(EdgeGeometryFindNeighbor, EdgesTiesToleranceAndSources) {
  struct Case {
    const char* name;
    std::vector<ComputerPlacement> layout;
    std::optional<std::string_view> source;
    double x, y, dx, dy;
    std::optional<EdgeTarget> expected;
  };
  const std::vector<Case> cases = {
      {"right", kAround, std::nullopt, 0.75, 0.5, 0.5, 0, EdgeTarget{"east", 0.5, 0.25, ExitEdge::right}},
      {"left", kAround, std::nullopt, 0.25, 0.25, -0.5, 0, EdgeTarget{"west", 0.25, 0.25, ExitEdge::left}},
      {"top", kAround, std::nullopt, 0.25, 0.25, 0, -0.5, EdgeTarget{"north", 0.25, 0.25, ExitEdge::top}},
      {"bottom", kAround, std::nullopt, 0.75, 0.75, 0, 0.5, EdgeTarget{"south", 0.75, 0.25, ExitEdge::bottom}},
      {"a corner at equal t leaves sideways", kAround, std::nullopt, 0.75, 0.75, 0.5, 0.5,
       EdgeTarget{"east", 1, 0.25, ExitEdge::right}},
      {"the nearer of two crossings", kAround, std::nullopt, 0.5, 0.875, -1, 0.5,
       EdgeTarget{"south", 0.25, 0.375, ExitEdge::bottom}},
      {"short of the edge", kAround, std::nullopt, 0.25, 0.5, 0.5, 0, std::nullopt},
      {"moving away from an edge it is on", kAround, std::nullopt, 1, 0.5, -0.25, 0, std::nullopt},
      {"a zero move", kAround, std::nullopt, 1, 1, 0, 0, std::nullopt},
      {"a non-finite start", kAround, std::nullopt, kNaN, 0.5, 1, 0, std::nullopt},
      {"a non-finite move", kAround, std::nullopt, 0.5, 0.5, kInf, 0, std::nullopt},
      {"nothing beyond the edge", {placed("west", -1, 0)}, std::nullopt, 0.75, 0.5, 0.5, 0, std::nullopt},
      {"the earlier of two touching placements",
       {placed("first", 1, -0.5), placed("second", 1, 0.25)},
       std::nullopt,
       0.75,
       0.375,
       0.5,
       0,
       EdgeTarget{"first", 0.875, 0.25, ExitEdge::right}},
      {"the earlier of two touching placements, listed the other way",
       {placed("second", 1, 0.25), placed("first", 1, -0.5)},
       std::nullopt,
       0.75,
       0.375,
       0.5,
       0,
       EdgeTarget{"second", 0.125, 0.25, ExitEdge::right}},
      {"a disabled placement is no target",
       {placed("off", 1, 0, 1, 1, false), placed("on", 1, 0)},
       std::nullopt,
       0.75,
       0.5,
       0.5,
       0,
       EdgeTarget{"on", 0.5, 0.25, ExitEdge::right}},
      {"0.03 away still touches",
       {placed("near", 1.03, 0)},
       std::nullopt,
       0.75,
       0.5,
       0.5,
       0,
       EdgeTarget{"near", 0.5, 0.25, ExitEdge::right}},
      {"0.04 away does not", {placed("far", 1.04, 0)}, std::nullopt, 0.75, 0.5, 0.5, 0, std::nullopt},
      {"the span's end is included",
       {placed("low", 1, 0.5, 1, 0.5)},
       std::nullopt,
       0.75,
       0.5,
       0.5,
       0,
       EdgeTarget{"low", 0, 0.25, ExitEdge::right}},
      {"beside the span", {placed("low", 1, 0.625, 1, 0.5)}, std::nullopt, 0.75, 0.5, 0.5, 0, std::nullopt},
      {"from a linked computer toward this one", kAround, "east", 0.25, 0.5, -0.5, 0,
       EdgeTarget{"local", 0.5, 0.25, ExitEdge::left}},
      {"from a linked computer, in its own placement's units",
       {placed("wide", 1, 0, 2, 0.5), placed("beyond", 3, 0, 1, 1)},
       "wide",
       0.75,
       0.5,
       0.5,
       0,
       EdgeTarget{"beyond", 0.25, 0.25, ExitEdge::right}},
      {"from this computer, local is never a target", {}, std::nullopt, 0.75, 0.5, 0.5, 0, std::nullopt},
      {"a disabled source has no exits", {placed("east", 1, 0, 1, 1, false)}, "east", 0.25, 0.5, -0.5, 0, std::nullopt},
      {"a missing source has no exits", kAround, "gone", 0.25, 0.5, -0.5, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_edge_neighbor(c.layout, c.source, c.x, c.y, c.dx, c.dy), c.expected);
  }
}

TEST(EdgeGeometryResolveExit, MonitorEdgesProbesAndTheLayout) {
  // Powers of two keep the conversions between normalised and topology units exact.
  const DisplayTopology single = topology_of(1024, 512, {{0, 0, 1024, 512}});
  const DisplayTopology side_by_side = topology_of(1024, 512, {{0, 0, 512, 512}, {512, 0, 512, 512}});
  const DisplayTopology with_gap = topology_of(1024, 512, {{0, 0, 256, 512}, {512, 0, 512, 512}});
  const DisplayTopology invalid = topology_of(0, 512, {{0, 0, 1024, 512}});
  const auto at = [](double px, double py) { return std::pair{px / 1024, py / 512}; };
  struct Case {
    const char* name;
    const DisplayTopology* topology;
    std::optional<std::string_view> source;
    std::pair<double, double> start;
    double mx, my;  // topology units
    std::optional<EdgeTarget> expected;
  };
  const std::vector<Case> cases = {
      {"onto the last column: t = 1", &single, std::nullopt, at(1022, 256), 1, 0,
       EdgeTarget{"east", 0.5, kEps, ExitEdge::right}},
      {"short of the last column", &single, std::nullopt, at(1021, 256), 1, 0, std::nullopt},
      {"from the last column: t = 0", &single, std::nullopt, at(1023, 256), 0.25, 0,
       EdgeTarget{"east", 0.5, 0.25 / 1024, ExitEdge::right}},
      {"onto the first column", &single, std::nullopt, at(1, 128), -1, 0,
       EdgeTarget{"west", 0.25, kEps, ExitEdge::left}},
      {"onto the first row", &single, std::nullopt, at(256, 1), 0, -1, EdgeTarget{"north", 0.25, kEps, ExitEdge::top}},
      {"onto the last row", &single, std::nullopt, at(256, 510), 0, 1,
       EdgeTarget{"south", 0.25, kEps, ExitEdge::bottom}},
      {"beyond the last row: the rest of the move is carried", &single, std::nullopt, at(256, 510), 0, 4,
       EdgeTarget{"south", 0.25, 3.0 / 512, ExitEdge::bottom}},
      {"a corner at equal t leaves sideways", &single, std::nullopt, at(1023, 511), 1, 1,
       EdgeTarget{"east", 511.0 / 512, 1.0 / 1024, ExitEdge::right}},
      {"starting within the slack", &single, std::nullopt, at(1024, 256), 1, 0,
       EdgeTarget{"east", 0.5, 1.0 / 1024, ExitEdge::right}},
      {"starting beyond the slack", &single, std::nullopt, at(1024.5, 256), 1, 0, std::nullopt},
      {"a zero move", &single, std::nullopt, at(1023, 511), 0, 0, std::nullopt},
      {"a non-finite move", &single, std::nullopt, at(512, 256), kNaN, 0, std::nullopt},
      {"a shared edge: the probe lies on the neighbour", &side_by_side, std::nullopt, at(510, 256), 1, 0, std::nullopt},
      {"onto the other monitor", &side_by_side, std::nullopt, at(510, 256), 4, 0, std::nullopt},
      {"off the second monitor's outer edge", &side_by_side, std::nullopt, at(1022, 256), 1, 0,
       EdgeTarget{"east", 0.5, kEps, ExitEdge::right}},
      {"across the gap onto the other monitor", &with_gap, std::nullopt, at(250, 256), 350, 0, std::nullopt},
      {"resting in the gap", &with_gap, std::nullopt, at(384, 256), 1, 0, std::nullopt},
      {"off an edge facing the gap", &with_gap, std::nullopt, at(254, 256), 2, 0,
       EdgeTarget{"east", 0.5, 1.0 / 1024, ExitEdge::right}},
      {"no topology: the whole rectangle", nullptr, std::nullopt, at(768, 256), 512, 0,
       EdgeTarget{"east", 0.5, 0.25, ExitEdge::right}},
      {"an invalid topology: the whole rectangle", &invalid, std::nullopt, at(768, 256), 512, 0,
       EdgeTarget{"east", 0.5, 0.25, ExitEdge::right}},
      {"from a linked computer toward this one", &single, "east", at(1, 256), -1, 0,
       EdgeTarget{"local", 0.5, kEps, ExitEdge::left}},
      {"nothing placed beyond the edge", &single, "east", at(1022, 256), 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_edge_exit(kAround, c.source, c.topology, c.start.first, c.start.second, c.mx / 1024, c.my / 512),
              c.expected);
  }
}

TEST(EdgeGeometryResolveExit, AMoveToldToStayOnTheMonitorsFindsNoExit) {
  const DisplayTopology topologies[] = {
      topology_of(1024, 512, {{0, 0, 1024, 512}}), topology_of(1024, 512, {{0, 0, 512, 512}, {512, 0, 512, 512}}),
      topology_of(1024, 512, {{0, 0, 256, 512}, {512, 0, 512, 512}}),
      topology_of(1000, 700, {{0, 0, 600, 400}, {600, 100, 400, 600}}),  // an L: edges inside the box
  };
  const double starts[] = {-1.5, -1,  0,   0.5, 1,   2,   2.5, 255, 256, 300,  398,  399,  400,  510,   511,
                           512,  513, 599, 600, 601, 699, 700, 998, 999, 1000, 1022, 1023, 1024, 1024.5};
  const double moves[] = {-40, -3, -1, -0.25, 0, 0.25, 1, 3, 40};
  int stays = 0;
  for (const auto& topology : topologies) {
    for (double sx : starts) {
      for (double sy : starts) {
        for (double mx : moves) {
          for (double my : moves) {
            const double x = sx / topology.width, y = sy / topology.height;
            const double dx = mx / topology.width, dy = my / topology.height;
            if (!move_stays_on_monitors(topology, x, y, dx, dy)) continue;
            ++stays;
            EXPECT_EQ(resolve_edge_exit(kAround, std::nullopt, &topology, x, y, dx, dy), std::nullopt)
                << "from (" << sx << ", " << sy << ") by (" << mx << ", " << my << ") on " << topology.width;
          }
        }
      }
    }
  }
  EXPECT_GT(stays, 1000);
  const DisplayTopology single = topology_of(1024, 512, {{0, 0, 1024, 512}});
  EXPECT_TRUE(move_stays_on_monitors(single, 0.5, 0.5, 1.0 / 1024, 0));
  EXPECT_TRUE(move_stays_on_monitors(single, 1021.0 / 1024, 0.5, 1.0 / 1024, 0));   // short of the last column
  EXPECT_FALSE(move_stays_on_monitors(single, 1022.0 / 1024, 0.5, 1.0 / 1024, 0));  // onto it
  EXPECT_FALSE(move_stays_on_monitors(topology_of(0, 512, {{0, 0, 1024, 512}}), 0.5, 0.5, 0, 0));
  EXPECT_FALSE(move_stays_on_monitors(single, 0.5, 0.5, kNaN, 0));
}

TEST(EdgeGeometryEntryPoint, InsetAndAlongClamps) {
  struct Case {
    const char* name;
    ExitEdge edge;
    double along, depth, target_width, target_height;
    NormalisedPoint expected;
  };
  // The source desktop is 1024 x 512 throughout.
  const std::vector<Case> cases = {
      {"right, depth 0: one unit in", ExitEdge::right, 0.5, 0, 2048, 1024, {1.0 / 2048, 0.5}},
      {"left, depth 0", ExitEdge::left, 0.5, 0, 2048, 1024, {1 - 1.0 / 2048, 0.5}},
      {"top, depth 0", ExitEdge::top, 0.25, 0, 2048, 1024, {0.25, 1 - 1.0 / 1024}},
      {"bottom, depth 0", ExitEdge::bottom, 0.25, 0, 2048, 1024, {0.25, 1.0 / 1024}},
      {"the depth in target units", ExitEdge::right, 0.5, 0.25, 2048, 1024, {0.125, 0.5}},
      {"the depth across a vertical crossing", ExitEdge::bottom, 0.5, 0.25, 2048, 1024, {0.5, 0.125}},
      {"a huge depth stops halfway", ExitEdge::left, 0.5, 100, 2048, 1024, {0.5, 0.5}},
      {"an along of 0", ExitEdge::right, 0, 0, 2048, 1024, {1.0 / 2048, kEntryClampLow}},
      {"an along of 1", ExitEdge::top, 1, 0, 2048, 1024, {kEntryClampHigh, 1 - 1.0 / 1024}},
      {"a target 2 units across", ExitEdge::right, 0.5, 0, 2, 1024, {0.5, 0.5}},
      {"a target under 2 units across: its middle", ExitEdge::left, 0.5, 0, 1.5, 1024, {0.5, 0.5}},
      {"a target 1 unit high: its middle", ExitEdge::bottom, 0.5, 0, 2048, 1, {0.5, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edge_entry_point(c.edge, c.along, c.depth, 1024, 512, c.target_width, c.target_height), c.expected);
  }
}

TEST(EdgeGeometryClampToTopology, NearestMonitorWithinTheMargin) {
  const DisplayTopology narrow = topology_of(30, 100, {{0, 0, 30, 100}});
  const DisplayTopology single = topology_of(1024, 512, {{0, 0, 1024, 512}});
  const DisplayTopology with_gap = topology_of(1024, 512, {{0, 0, 256, 512}, {512, 0, 512, 512}});
  const DisplayTopology sliver = topology_of(4, 4, {{1, 1, 0.5, 3}});
  const DisplayTopology invalid = topology_of(1024, 512, {});
  struct Case {
    const char* name;
    const DisplayTopology* topology;
    double x, y, margin;
    NormalisedPoint expected;
  };
  const std::vector<Case> cases = {
      {"the inset is at most half the monitor", &narrow, 0, 0, 24, {14.5 / 30, 14.5 / 100}},
      {"... at its far corner too", &narrow, 1, 1, 24, {14.5 / 30, 84.5 / 100}},
      {"within the margin", &single, 0, 0, 24, {24.0 / 1024, 24.0 / 512}},
      {"a point inside stays", &single, 0.5, 0.25, 24, {0.5, 0.25}},
      {"a negative margin counts as 0", &single, -0.5, 2, -5, {0, 511.0 / 512}},
      {"between two monitors: the nearer", &with_gap, 400.0 / 1024, 0.5, 0, {512.0 / 1024, 0.5}},
      {"between two monitors, equally near: the earlier", &with_gap, 383.5 / 1024, 0.5, 0, {255.0 / 1024, 0.5}},
      {"a monitor under one unit wide: its centre across", &sliver, 0, 0, 1, {1.25 / 4, 2.0 / 4}},
      {"a non-finite point is kept", &single, kInf, 0.5, 0, {kInf, 0.5}},
      {"an invalid topology keeps the point", &invalid, 2, 3, 0, {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_to_topology(*c.topology, c.x, c.y, c.margin), c.expected);
  }
}

}  // namespace
}  // namespace edge_geometry_tests
}  // namespace korvanet::computers
