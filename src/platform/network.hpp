// Network adapters of this machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvanet::platform {

struct AdapterAddress {
  std::string adapter;  // the adapter's friendly name
  std::string address;  // textual address
  bool ipv4 = false;
};

// Every unicast address of every adapter, IPv4 and IPv6.
Result<std::vector<AdapterAddress>> adapter_addresses();

// The first IPv4 address of an adapter that holds a default route.
std::optional<std::string> default_route_ipv4();

}  // namespace korvanet::platform
