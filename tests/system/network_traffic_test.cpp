#include "system/network_traffic.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace korvanet::system {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(NetworkTraffic, LoopbackIsOnlyTheThreeWholeNames) {
  for (const char* name : {"lo", "LO", "Lo0", "LOOPBACK", "Loopback"}) EXPECT_TRUE(is_loopback_interface_name(name));
  for (const char* name : {"lo1", "eth0", "loopback0", "my loopback adapter", "", "l o"}) {
    EXPECT_FALSE(is_loopback_interface_name(name)) << name;
  }
}

TEST(NetworkTraffic, SumsNonLoopbackInterfacesWithSaturation) {
  struct Case {
    std::vector<InterfaceTraffic> interfaces;
    std::uint64_t received, transmitted;
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{{"lo", 500, 500}, {"eth0", 10, 20}, {"", 1, 2}, {"lo1", 100, 200}}, 111, 222},
      {{{"eth0", kMax - 1, 5}, {"wlan0", 7, kMax}}, kMax, kMax},
      {{{"LOOPBACK", 9, 9}}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto [rx, tx] = sum_network_traffic(c.interfaces);
    EXPECT_EQ(rx, c.received);
    EXPECT_EQ(tx, c.transmitted);
  }
}

TEST(NetworkTraffic, RatesRoundHalfAwayFromZeroAndSaturate) {
  struct Case {
    std::uint64_t bytes;
    double seconds;
    std::uint64_t rate;
  };
  const Case cases[] = {
      {1000, 1.0, 1000},
      {3, 2.0, 2},  // 1.5 rounds up
      {5, 4.0, 1},  // 1.25 rounds down
      {1000, 0.0, 0},
      {1000, std::numeric_limits<double>::epsilon(), 0},
      {1ULL << 62, 0.25, kMax},  // exactly 2^64 does not fit
      {kMax, 0.5, kMax},
      {0, 1.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_per_second(c.bytes, c.seconds), c.rate) << c.bytes << "/" << c.seconds;
  EXPECT_EQ(counter_delta(10, 4), 6u);
  EXPECT_EQ(counter_delta(4, 10), 0u);  // the interface was reset
}

}  // namespace
}  // namespace korvanet::system
