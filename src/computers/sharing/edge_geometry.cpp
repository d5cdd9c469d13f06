#include "computers/sharing/edge_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "computers/stores/layout_store.hpp"

namespace korvanet::computers {

// Named, then anonymous inside: file-local, and apart from the other files of a unity source.
namespace edge_geometry_detail {
namespace {

struct LayoutRect {
  double x, y, width, height;
};

constexpr LayoutRect kLocalRect{0, 0, 1, 1};

bool all_finite(double x, double y, double dx, double dy) {
  return std::isfinite(x) && std::isfinite(y) && std::isfinite(dx) && std::isfinite(dy);
}

// Half-open: a monitor's right and bottom borders belong to the next one.
bool on_monitor(const DisplayMonitor& m, double x, double y) {
  return m.x <= x && x < m.x + m.width && m.y <= y && y < m.y + m.height;
}

bool on_other_monitor(const DisplayTopology& topology, std::size_t self, double x, double y) {
  for (std::size_t i = 0; i < topology.monitors.size(); ++i) {
    if (i != self && on_monitor(topology.monitors[i], x, y)) return true;
  }
  return false;
}

struct MonitorCrossing {
  ExitEdge edge;
  double t, cx, cy;
};

struct NeighborMatch {
  std::string_view id;
  double span_start, span_length;
};

// The first placement (then this computer, from a linked one) whose facing edge lies on the exit
// line within the tolerance and whose span holds the along coordinate: first match, not best fit.
std::optional<NeighborMatch> edge_neighbor_geometry(std::span<const ComputerPlacement> layout,
                                                    std::optional<std::string_view> source, ExitEdge edge,
                                                    double exit_line, double along) {
  const auto matches = [&](const LayoutRect& q) -> std::optional<NeighborMatch> {
    const bool horizontal = edge == ExitEdge::left || edge == ExitEdge::right;
    double facing = 0;
    switch (edge) {
      case ExitEdge::left:
        facing = q.x + q.width;
        break;
      case ExitEdge::right:
        facing = q.x;
        break;
      case ExitEdge::top:
        facing = q.y + q.height;
        break;
      case ExitEdge::bottom:
        facing = q.y;
        break;
    }
    const double start = horizontal ? q.y : q.x;
    const double length = horizontal ? q.height : q.width;
    if (std::abs(facing - exit_line) > kLayoutTolerance || along < start || along > start + length) {
      return std::nullopt;
    }
    return NeighborMatch{{}, start, length};
  };
  for (const auto& p : layout) {
    if (!p.enabled || (source && p.id == *source)) continue;
    if (auto match = matches({p.x, p.y, p.width, p.height})) {
      match->id = p.id;
      return match;
    }
  }
  if (source) {
    if (auto match = matches(kLocalRect)) {
      match->id = kLocalComputerId;
      return match;
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace edge_geometry_detail

bool move_stays_on_monitors(const DisplayTopology& topology, double x, double y, double dx, double dy) {
  if (!edge_geometry_detail::all_finite(x, y, dx, dy) || !is_valid_display_topology(topology)) return false;
  // The search's own arithmetic; a unit's margin keeps every crossing's t clearly above 1.
  const double px = x * topology.width, py = y * topology.height;
  const double mx = dx * topology.width, my = dy * topology.height;
  const double end_x = px + mx, end_y = py + my;
  for (const DisplayMonitor& m : topology.monitors) {
    if (!(m.x - kMonitorSlack <= px && px <= m.x + m.width && m.y - kMonitorSlack <= py && py <= m.y + m.height)) {
      continue;
    }
    if ((mx < 0 && !(end_x >= m.x + 1)) || (mx > 0 && !(end_x <= m.x + m.width - 2)) ||
        (my < 0 && !(end_y >= m.y + 1)) || (my > 0 && !(end_y <= m.y + m.height - 2))) {
      return false;
    }
  }
  return true;
}

std::optional<EdgeTarget> resolve_edge_exit(std::span<const ComputerPlacement> layout,
                                            std::optional<std::string_view> source, const DisplayTopology* topology,
                                            double x, double y, double dx, double dy) {
  namespace detail = edge_geometry_detail;
  if (topology == nullptr || !is_valid_display_topology(*topology)) {
    return find_edge_neighbor(layout, source, x, y, dx, dy);
  }
  if (!detail::all_finite(x, y, dx, dy)) return std::nullopt;
  const double px = x * topology->width, py = y * topology->height;
  const double mx = dx * topology->width, my = dy * topology->height;
  const double end_x = px + mx, end_y = py + my;

  std::optional<detail::MonitorCrossing> best;
  for (std::size_t i = 0; i < topology->monitors.size(); ++i) {
    const DisplayMonitor& m = topology->monitors[i];
    if (!(m.x - kMonitorSlack <= px && px <= m.x + m.width && m.y - kMonitorSlack <= py && py <= m.y + m.height)) {
      continue;
    }
    if (detail::on_other_monitor(*topology, i, end_x, end_y)) continue;
    // A crossing whose probe, just beyond the edge, lies on another monitor stays on this computer.
    const auto consider = [&](ExitEdge edge, double t) {
      t = std::max(t, 0.0);
      if (t > 1) return;
      const double cx = px + mx * t, cy = py + my * t;
      double probe_x = cx, probe_y = cy;
      switch (edge) {
        case ExitEdge::left:
          probe_x = m.x - kEdgeProbeStep;
          break;
        case ExitEdge::right:
          probe_x = m.x + m.width;
          break;
        case ExitEdge::top:
          probe_y = m.y - kEdgeProbeStep;
          break;
        case ExitEdge::bottom:
          probe_y = m.y + m.height;
          break;
      }
      if (detail::on_other_monitor(*topology, i, probe_x, probe_y)) return;
      if (!best || t < best->t) best = detail::MonitorCrossing{edge, t, cx, cy};
    };
    if (mx < 0) consider(ExitEdge::left, (m.x - px) / mx);
    if (mx > 0) consider(ExitEdge::right, (m.x + m.width - 1 - px) / mx);
    if (my < 0) consider(ExitEdge::top, (m.y - py) / my);
    if (my > 0) consider(ExitEdge::bottom, (m.y + m.height - 1 - py) / my);
  }
  if (!best) return std::nullopt;

  // Start the layout search on the crossed edge, moving out through it, so that it crosses the
  // same edge at t = 0 with what is left of the move.
  double sx = std::clamp(best->cx / topology->width, 0.0, 1.0);
  double sy = std::clamp(best->cy / topology->height, 0.0, 1.0);
  const double rest = std::max(1 - best->t, 0.0);
  double sdx = dx * rest, sdy = dy * rest;
  switch (best->edge) {
    case ExitEdge::left:
      sx = 0, sdx = std::min(sdx, -kMinimumCarriedDelta), sdy = 0;
      break;
    case ExitEdge::right:
      sx = 1, sdx = std::max(sdx, kMinimumCarriedDelta), sdy = 0;
      break;
    case ExitEdge::top:
      sy = 0, sdx = 0, sdy = std::min(sdy, -kMinimumCarriedDelta);
      break;
    case ExitEdge::bottom:
      sy = 1, sdx = 0, sdy = std::max(sdy, kMinimumCarriedDelta);
      break;
  }
  return find_edge_neighbor(layout, source, sx, sy, sdx, sdy);
}

std::optional<EdgeTarget> find_edge_neighbor(std::span<const ComputerPlacement> layout,
                                             std::optional<std::string_view> source, double x, double y, double dx,
                                             double dy) {
  namespace detail = edge_geometry_detail;
  if (!detail::all_finite(x, y, dx, dy)) return std::nullopt;
  detail::LayoutRect rect = detail::kLocalRect;
  if (source) {
    const auto it =
        std::ranges::find_if(layout, [&](const ComputerPlacement& p) { return p.id == *source && p.enabled; });
    if (it == layout.end()) return std::nullopt;
    rect = {it->x, it->y, it->width, it->height};
  }

  std::optional<ExitEdge> edge;
  double t = 0;
  const auto consider = [&](ExitEdge candidate, double candidate_t) {
    if (candidate_t < 0 || candidate_t > 1) return;
    if (!edge || candidate_t < t) edge = candidate, t = candidate_t;
  };
  if (dx > 0 && x + dx >= 1) {
    consider(ExitEdge::right, (1 - x) / dx);
  } else if (dx < 0 && x + dx <= 0) {
    consider(ExitEdge::left, -x / dx);
  }
  if (dy > 0 && y + dy >= 1) {
    consider(ExitEdge::bottom, (1 - y) / dy);
  } else if (dy < 0 && y + dy <= 0) {
    consider(ExitEdge::top, -y / dy);
  }
  if (!edge) return std::nullopt;

  const bool horizontal = *edge == ExitEdge::left || *edge == ExitEdge::right;
  const double a = std::clamp(horizontal ? y + dy * t : x + dx * t, 0.0, 1.0);
  double exit_line = 0;
  switch (*edge) {
    case ExitEdge::left:
      exit_line = rect.x;
      break;
    case ExitEdge::right:
      exit_line = rect.x + rect.width;
      break;
    case ExitEdge::top:
      exit_line = rect.y;
      break;
    case ExitEdge::bottom:
      exit_line = rect.y + rect.height;
      break;
  }
  const double along = horizontal ? rect.y + a * rect.height : rect.x + a * rect.width;
  const auto match = detail::edge_neighbor_geometry(layout, source, *edge, exit_line, along);
  if (!match) return std::nullopt;
  return EdgeTarget{std::string(match->id), std::clamp((along - match->span_start) / match->span_length, 0.0, 1.0),
                    std::abs(horizontal ? dx : dy) * (1 - t), *edge};
}

NormalisedPoint edge_entry_point(ExitEdge edge, double along, double depth, double source_width, double source_height,
                                 double target_width, double target_height) {
  const bool horizontal = edge == ExitEdge::left || edge == ExitEdge::right;
  const double unit = horizontal ? 1 / target_width : 1 / target_height;
  const double carried = horizontal ? depth * source_width / target_width : depth * source_height / target_height;
  // A target under 2 units across has no inset of one unit that stays within its half: its middle.
  const double inset = unit > kMaximumEntryInset ? kMaximumEntryInset : std::clamp(carried, unit, kMaximumEntryInset);
  const double p = std::clamp(along, kEntryClampLow, kEntryClampHigh);
  switch (edge) {
    case ExitEdge::left:
      return {1 - inset, p};
    case ExitEdge::right:
      return {inset, p};
    case ExitEdge::top:
      return {p, 1 - inset};
    case ExitEdge::bottom:
      break;
  }
  return {p, inset};
}

NormalisedPoint clamp_to_topology(const DisplayTopology& topology, double x, double y, double margin) {
  if (!std::isfinite(x) || !std::isfinite(y) || !is_valid_display_topology(topology)) return {x, y};
  const double px = x * topology.width, py = y * topology.height;
  const double m = margin > 0 ? margin : 0.0;
  std::optional<NormalisedPoint> best;
  double best_distance = 0;
  for (const auto& monitor : topology.monitors) {
    // An axis under one unit has no box: it keeps the monitor's centre, and limits no inset.
    double inset = m;
    if (monitor.width >= 1) inset = std::min(inset, (monitor.width - 1) / 2);
    if (monitor.height >= 1) inset = std::min(inset, (monitor.height - 1) / 2);
    const auto clamp_axis = [inset](double v, double start, double size) {
      if (size < 1) return start + size / 2;
      return std::min(std::max(v, start + inset), start + size - 1 - inset);  // no UB on a rounded box
    };
    const NormalisedPoint candidate{clamp_axis(px, monitor.x, monitor.width),
                                    clamp_axis(py, monitor.y, monitor.height)};
    const double distance = (candidate.x - px) * (candidate.x - px) + (candidate.y - py) * (candidate.y - py);
    if (!best || distance < best_distance) best = candidate, best_distance = distance;
  }
  return {best->x / topology.width, best->y / topology.height};
}

}  // namespace korvanet::computers
