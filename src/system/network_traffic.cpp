#include "system/network_traffic.hpp"

#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace korvanet::system {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool is_loopback_interface_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "lo" || lower == "lo0" || lower == "loopback";
}

std::pair<std::uint64_t, std::uint64_t> sum_network_traffic(std::span<const InterfaceTraffic> interfaces) {
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
  for (const auto& interface : interfaces) {
    if (is_loopback_interface_name(interface.name)) continue;
    received = saturating_add(received, interface.received);
    transmitted = saturating_add(transmitted, interface.transmitted);
  }
  return {received, transmitted};
}

std::uint64_t bytes_per_second(std::uint64_t bytes, double seconds) {
  if (!(seconds > std::numeric_limits<double>::epsilon())) return 0;
  const double rate = std::round(static_cast<double>(bytes) / seconds);
  if (!(rate > 0)) return 0;
  // 2^64 as a double: anything at or above it does not fit.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace korvanet::system
