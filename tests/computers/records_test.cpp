#include "computers/records.hpp"

#include <gtest/gtest.h>

namespace korvanet::computers {
namespace {

TEST(ComputerRecords, CopiedTopologyEqualsItself) {
  DisplayTopology topology{1920, 1080, {DisplayMonitor{1, "external", true, 0, 0, 1920, 1080, 1920, 1080}}, false};
  EXPECT_TRUE(display_topology_eq(topology, DisplayTopology(topology)));
}

}  // namespace
}  // namespace korvanet::computers
