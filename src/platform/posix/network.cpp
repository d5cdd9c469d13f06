#include "platform/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korvanet::platform {

Result<std::vector<AdapterAddress>> adapter_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(std::strerror(errno));
  std::vector<AdapterAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
      out.push_back({it->ifa_name, text, true});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
      out.push_back({it->ifa_name, text, false});
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> default_route_ipv4() {
  // /proc/net/route: the interface whose destination is 00000000 holds the default route.
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::string adapter;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    fields >> name >> destination;
    if (destination == "00000000") {
      adapter = name;
      break;
    }
  }
  if (adapter.empty()) return std::nullopt;
  auto addresses = adapter_addresses();
  if (!addresses) return std::nullopt;
  for (const auto& a : *addresses) {
    if (a.ipv4 && a.adapter == adapter) return a.address;
  }
  return std::nullopt;
}

}  // namespace korvanet::platform
