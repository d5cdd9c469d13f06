// This computer's displays as a topology: the bounding box of every monitor, ids from 1, kind
// "external", the primary screen's size as a one-monitor fallback.
#pragma once

#include "computers/records.hpp"

namespace korvanet::computers {

// Read afresh from the desktop's monitor list; always at least one monitor.
DisplayTopology read_display_topology();
// A copy at most 500 ms old, for paths that need it on every pointer event ("input topology").
DisplayTopology current_input_topology();

}  // namespace korvanet::computers
