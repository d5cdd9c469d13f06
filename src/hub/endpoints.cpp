#include "hub/endpoints.hpp"

#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>

#include "common/text.hpp"
#include "platform/config_dir.hpp"
#include "platform/environment.hpp"
#include "security/transport_identity.hpp"

namespace korvanet::server {

namespace {

std::uint32_t ipv4_number(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address_v4(std::string(address), ec);
  return ec ? 0 : parsed.to_uint();
}

bool in_net(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

}  // namespace

nlohmann::json to_json_value(const ConnectionEndpoint& e) {
  return {{"interface", e.interface_name},
          {"address", e.address},
          {"httpUrl", e.http_url},
          {"wsUrl", e.ws_url},
          {"trackpadUdp", e.trackpad_udp},
          {"secureUrl", e.secure_url},
          {"secureWsUrl", e.secure_ws_url},
          {"secureTrackpadUdp", e.secure_trackpad_udp},
          {"certificateSha256", e.certificate_sha256}};
}

bool is_virtual_interface(std::string_view name) {
  static constexpr std::string_view kMarks[] = {"vethernet", "hyper-v",  "wsl",    "docker", "vmware", "virtualbox",
                                                "tailscale", "zerotier", "tunnel", "tun",    "vpn"};
  const std::string lower = ascii_lower(name);
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

EndpointSortKey endpoint_sort_key(std::string_view name, std::string_view address) {
  static constexpr std::string_view kPreferred[] = {"wi-fi", "wifi", "wlan", "ethernet", "eth", "en0", "en1"};
  const std::string lower = ascii_lower(name);
  const bool is_virtual = is_virtual_interface(name);
  const bool preferred = std::any_of(std::begin(kPreferred), std::end(kPreferred),
                                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  const int adapter_class = is_virtual ? 2 : (preferred ? 0 : 1);
  const std::uint32_t a = ipv4_number(address);
  const int address_class = in_net(a, 0xC0A80000, 16)   ? 0
                            : in_net(a, 0x0A000000, 8)  ? 1
                            : in_net(a, 0xAC100000, 12) ? 2
                                                        : 3;
  return {adapter_class, address_class, lower, a};
}

std::vector<ConnectionEndpoint> build_connection_endpoints(const std::vector<platform::AdapterAddress>& adapters,
                                                           const std::string& certificate_sha256,
                                                           const BoundPorts& ports) {
  std::vector<ConnectionEndpoint> out;
  for (const auto& a : adapters) {
    if (!a.ipv4) continue;
    const std::uint32_t n = ipv4_number(a.address);
    if (n == 0 || in_net(n, 0x7F000000, 8) || in_net(n, 0xA9FE0000, 16)) continue;
    ConnectionEndpoint e;
    e.interface_name = a.adapter;
    e.address = a.address;
    e.http_url = "http://" + a.address + ":4177";
    e.ws_url = "ws://" + a.address + ":4177/ws";
    e.trackpad_udp = a.address + ":" + std::to_string(ports.trackpad_udp);
    e.secure_url = "https://" + a.address + ":4180";
    e.secure_ws_url = "wss://" + a.address + ":4180/ws";
    e.secure_trackpad_udp = a.address + ":" + std::to_string(ports.fast_lane_udp);
    e.certificate_sha256 = certificate_sha256;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& l, const auto& r) {
    return endpoint_sort_key(l.interface_name, l.address) < endpoint_sort_key(r.interface_name, r.address);
  });
  std::vector<ConnectionEndpoint> unique;
  for (auto& e : out) {
    if (std::none_of(unique.begin(), unique.end(), [&](const auto& u) { return u.address == e.address; })) {
      unique.push_back(std::move(e));
    }
  }
  return unique;
}

std::vector<ConnectionEndpoint> connection_endpoints(const BoundPorts& ports) {
  auto identity = security::load_transport_identity(platform::config_dir());
  const std::string fingerprint = identity ? identity->certificate_sha256() : std::string();
  auto adapters = platform::adapter_addresses();
  if (!adapters) return {};
  return build_connection_endpoints(*adapters, fingerprint, ports);
}

EndpointCache::EndpointCache()
    : EndpointCache([] { return platform::adapter_addresses(); }, [] { return Clock::now(); }) {}

EndpointCache::EndpointCache(AdapterReader read, std::function<Clock::time_point()> now, Clock::duration refresh)
    : read_(std::move(read)), now_(std::move(now)), refresh_(refresh) {}

std::shared_ptr<const EndpointList> EndpointCache::get(const std::string& certificate_sha256, const BoundPorts& ports) {
  std::lock_guard lock(mutex_);
  const auto now = now_();
  if (list_ && fingerprint_ == certificate_sha256 && ports_.main == ports.main &&
      ports_.trackpad_udp == ports.trackpad_udp && ports_.fast_lane_udp == ports.fast_lane_udp &&
      now - read_at_ < refresh_) {
    return list_;
  }
  auto list = std::make_shared<EndpointList>();
  // An unreadable adapter list serves as none until the next read.
  if (auto adapters = read_()) list->endpoints = build_connection_endpoints(*adapters, certificate_sha256, ports);
  for (const auto& e : list->endpoints) list->json.push_back(to_json_value(e));
  list->reply_body = nlohmann::json{{"ok", true}, {"endpoints", list->json}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!list->endpoints.empty()) {
    list->primary_address = list->endpoints.front().address;
  } else {
    list->primary_address = platform::default_route_ipv4().value_or("127.0.0.1");
  }
  list_ = std::move(list);
  fingerprint_ = certificate_sha256;
  ports_ = ports;
  read_at_ = now;
  return list_;
}

std::vector<std::string> drop_virtual_interfaces(std::vector<ConnectionEndpoint> endpoints) {
  std::vector<std::string> out;
  for (auto& e : endpoints) {
    if (is_virtual_interface(e.interface_name)) continue;
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address_v4(e.address, ec);
    if (ec) continue;
    const std::uint32_t n = parsed.to_uint();
    if (in_net(n, 0x0A000000, 8) || in_net(n, 0xAC100000, 12) || in_net(n, 0xC0A80000, 16)) {
      out.push_back(std::move(e.address));
    }
  }
  return out;
}

std::uint16_t host_header_port(std::string_view host) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return 4180;
  const auto port = parse_unsigned_strict(host.substr(colon + 1), 65535);
  if (!port || *port == 4177) return 4180;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(*port + 3, 65535));
}

std::string authority_with_port(std::string_view host, std::uint16_t port) {
  std::string_view part = host;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close != std::string_view::npos) part = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    part = host.substr(0, colon);
  }
  return std::string(part) + ":" + std::to_string(port);
}

namespace {
// The endpoints for their addresses alone: without the fingerprint, so the identity is not read.
std::vector<ConnectionEndpoint> address_endpoints() {
  auto adapters = platform::adapter_addresses();
  if (!adapters) return {};
  return build_connection_endpoints(*adapters, std::string());
}
}  // namespace

std::vector<std::string> lan_addresses() {
  std::vector<std::string> out;
  for (auto& e : address_endpoints()) out.push_back(std::move(e.address));
  return out;
}

std::string primary_lan_address() {
  auto endpoints = address_endpoints();
  if (!endpoints.empty()) return endpoints.front().address;
  if (auto local = platform::default_route_ipv4()) return *local;
  return "127.0.0.1";
}

std::string desktop_name() {
  auto value = platform::env_var("COMPUTERNAME");
  if (!value) value = platform::env_var("HOSTNAME");
  if (!value) return "Korvanet Desktop";
  std::string name = *value;
  while (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

}  // namespace korvanet::server
