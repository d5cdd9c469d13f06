// Where devices can reach this desktop: its LAN endpoints and its name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "hub/bound_ports.hpp"
#include "platform/network.hpp"

namespace korvanet::server {

struct ConnectionEndpoint {
  std::string interface_name;  // "interface"
  std::string address;
  std::string http_url;
  std::string ws_url;
  std::string trackpad_udp;
  std::string secure_url;
  std::string secure_ws_url;
  std::string secure_trackpad_udp;
  std::string certificate_sha256;
};

nlohmann::json to_json_value(const ConnectionEndpoint& endpoint);

bool is_virtual_interface(std::string_view name);

// (adapter class, address class, lower-cased name, address as a number); lowest sorts first.
using EndpointSortKey = std::tuple<int, int, std::string, std::uint32_t>;
EndpointSortKey endpoint_sort_key(std::string_view name, std::string_view address);

// The endpoint list built from the given adapters: usable IPv4 addresses only, ranked, one entry
// per address. The TCP ports are the fixed 4177 and 4180; the UDP ports are the bound ones.
std::vector<ConnectionEndpoint> build_connection_endpoints(const std::vector<platform::AdapterAddress>& adapters,
                                                           const std::string& certificate_sha256,
                                                           const BoundPorts& ports = {});

// This desktop's endpoints now (the identity and the adapters are read afresh).
std::vector<ConnectionEndpoint> connection_endpoints(const BoundPorts& ports = {});

// How long a read adapter list is served before it is read again: a changed address shows within it.
inline constexpr std::chrono::seconds kAdapterListRefresh{1};

// The endpoint list as the routes serve it, with the JSON of each form rendered once.
struct EndpointList {
  std::vector<ConnectionEndpoint> endpoints;
  nlohmann::json json = nlohmann::json::array();  // to_json_value of each
  std::string reply_body;                         // "/connection/endpoints": {"endpoints": [...], "ok": true}
  std::string primary_address;                    // as primary_lan_address() gives it
};

// The desktop's endpoints kept in memory: the identity's fingerprint does not change while the
// program runs, and the adapter list is read again once it is older than `refresh`. Safe to share
// between threads; a reader never waits for more than one adapter read.
class EndpointCache {
 public:
  using Clock = std::chrono::steady_clock;
  using AdapterReader = std::function<Result<std::vector<platform::AdapterAddress>>()>;

  EndpointCache();
  EndpointCache(AdapterReader read, std::function<Clock::time_point()> now,
                Clock::duration refresh = kAdapterListRefresh);

  std::shared_ptr<const EndpointList> get(const std::string& certificate_sha256, const BoundPorts& ports);

 private:
  AdapterReader read_;
  std::function<Clock::time_point()> now_;
  Clock::duration refresh_;
  std::mutex mutex_;
  std::shared_ptr<const EndpointList> list_;
  std::string fingerprint_;
  BoundPorts ports_;
  Clock::time_point read_at_;
};

// Addresses of the endpoints on real adapters with private IPv4 addresses, in list order.
std::vector<std::string> drop_virtual_interfaces(std::vector<ConnectionEndpoint> endpoints);

// The TLS port to offer a client that named the desktop by `host`: 4180 for port 4177, a missing
// or unreadable port; otherwise the port plus 3, at most 65535.
std::uint16_t host_header_port(std::string_view host);
// The host part of `host` (brackets kept) with ":port".
std::string authority_with_port(std::string_view host, std::uint16_t port);
std::vector<std::string> lan_addresses();
std::string primary_lan_address();

// COMPUTERNAME, else HOSTNAME, else "Korvanet Desktop"; trailing ".local" removed.
std::string desktop_name();

}  // namespace korvanet::server
