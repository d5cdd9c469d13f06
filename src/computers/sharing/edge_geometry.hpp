// Where a pointer move leaves a computer's monitors, which placed computer lies beyond that edge,
// where the pointer enters it, and the nearest monitor point of a topology. Pure functions of their
// arguments.
//
// Spaces: topology units (a DisplayTopology's own; a monitor's last column is x + width - 1),
// normalised (fractions of a topology's width and height) and layout units (this computer is
// (0, 0, 1, 1), id "local").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "computers/stores/records.hpp"

namespace korvanet::computers {

// The source edge a move leaves through; ties keep the earlier one.
enum class ExitEdge { left, right, top, bottom };

struct EdgeTarget {
  std::string id;    // "local" for this computer
  double along = 0;  // 0..1 along the target's facing edge, from its top (left, right) or left (top, bottom)
  double depth = 0;  // what is left of the move beyond the edge, normalised to the source
  ExitEdge edge = ExitEdge::left;
  bool operator==(const EdgeTarget&) const = default;
};

struct NormalisedPoint {
  double x = 0, y = 0;
  bool operator==(const NormalisedPoint&) const = default;
};

inline constexpr double kMonitorSlack = 1.0;
inline constexpr double kEdgeProbeStep = 0.5;
inline constexpr double kLayoutTolerance = 0.035;
inline constexpr double kMinimumCarriedDelta = 2.220446049250313e-16;
inline constexpr double kEntryClampLow = 0.003;
inline constexpr double kEntryClampHigh = 0.997;
inline constexpr double kMaximumEntryInset = 0.5;

// `source` none: this computer. `topology` none (or invalid): the source's whole rectangle.
std::optional<EdgeTarget> resolve_edge_exit(std::span<const ComputerPlacement> layout,
                                            std::optional<std::string_view> source, const DisplayTopology* topology,
                                            double x, double y, double dx, double dy);
// Whether resolve_edge_exit certainly finds no exit for this move on `topology`, whatever the
// layout: the topology is valid and the move ends at least one unit inside every edge it moves
// toward of each monitor that holds its start. Cheaper than the search, and false near any edge.
bool move_stays_on_monitors(const DisplayTopology& topology, double x, double y, double dx, double dy);
// The same search on the source's whole rectangle, without monitors.
std::optional<EdgeTarget> find_edge_neighbor(std::span<const ComputerPlacement> layout,
                                             std::optional<std::string_view> source, double x, double y, double dx,
                                             double dy);
// The normalised point of the target where the pointer enters; the sizes are each desktop's own units.
NormalisedPoint edge_entry_point(ExitEdge edge, double along, double depth, double source_width, double source_height,
                                 double target_width, double target_height);
// The point of the nearest monitor, kept `margin` units inside where the monitor is large enough;
// (x, y) unchanged for a non-finite point or an invalid topology.
NormalisedPoint clamp_to_topology(const DisplayTopology& topology, double x, double y, double margin);

}  // namespace korvanet::computers
