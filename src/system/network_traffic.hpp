// Network throughput from interface byte counters: the sum over non-loopback interfaces and the
// per-second rate. One implementation for every caller of the figures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korvanet::system {

// Bytes one interface moved since the previous counter refresh.
struct InterfaceTraffic {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};

// Exactly "lo", "lo0" or "loopback" in any ASCII letter case; "lo1" or "loopback0" are not.
bool is_loopback_interface_name(std::string_view name);

// (received, transmitted) over every interface but loopback ones, saturating at 2^64 - 1.
std::pair<std::uint64_t, std::uint64_t> sum_network_traffic(std::span<const InterfaceTraffic> interfaces);

// round(bytes / seconds), halves away from zero, limited to the unsigned 64-bit range; 0 when
// `seconds` is not more than the 64-bit float epsilon.
std::uint64_t bytes_per_second(std::uint64_t bytes, double seconds);

// latest - previous, or 0 when the counter went down.
inline std::uint64_t counter_delta(std::uint64_t latest, std::uint64_t previous) {
  return latest >= previous ? latest - previous : 0;
}

}  // namespace korvanet::system
