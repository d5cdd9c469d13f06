#include "hub/endpoints.hpp"

#include <gtest/gtest.h>

namespace korvanet::server {
namespace {

using platform::AdapterAddress;

TEST(ConnectionEndpointsTest, RanksFiltersAndDeduplicatesAdapters) {
  const std::vector<AdapterAddress> adapters = {
      {"vEthernet (WSL)", "172.20.1.5", true},
      {"Realtek USB", "203.0.113.4", true},
      {"Wi-Fi", "10.0.0.7", true},
      {"lo", "127.0.0.1", true},
      {"Wi-Fi", "169.254.3.3", true},
      {"eth0", "fe80::1", false},
      {"Tunable NIC", "192.168.1.4", true},
      {"Ethernet", "192.168.1.4", true},
      {"null", "0.0.0.0", true},
  };
  const auto endpoints = build_connection_endpoints(adapters, "ab12");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : endpoints) got.emplace_back(e.interface_name, e.address);
  const std::vector<std::pair<std::string, std::string>> expected = {{"Ethernet", "192.168.1.4"},
                                                                     {"Wi-Fi", "10.0.0.7"},
                                                                     {"Realtek USB", "203.0.113.4"},
                                                                     {"vEthernet (WSL)", "172.20.1.5"}};
  EXPECT_EQ(got, expected);
}

TEST(ConnectionEndpointsTest, RecordNamesTheFixedPortsAndTheFingerprint) {
  const auto endpoints = build_connection_endpoints({{"Wi-Fi", "192.168.1.20", true}}, "ff00");
  ASSERT_EQ(endpoints.size(), 1u);
  const nlohmann::json expected = {
      {"interface", "Wi-Fi"},
      {"address", "192.168.1.20"},
      {"httpUrl", "http://192.168.1.20:4177"},
      {"wsUrl", "ws://192.168.1.20:4177/ws"},
      {"trackpadUdp", "192.168.1.20:4178"},
      {"secureUrl", "https://192.168.1.20:4180"},
      {"secureWsUrl", "wss://192.168.1.20:4180/ws"},
      {"secureTrackpadUdp", "192.168.1.20:4181"},
      {"certificateSha256", "ff00"},
  };
  EXPECT_EQ(to_json_value(endpoints.front()), expected);
}

TEST(ConnectionEndpointsTest, OnlyLoopbackAndLinkLocalGiveNoEndpoint) {
  EXPECT_TRUE(build_connection_endpoints({{"lo", "127.0.0.1", true}, {"Wi-Fi", "169.254.1.1", true}}, "").empty());
}

// The adapters are read again only once the list is older than the refresh time, or when the
// fingerprint or the ports it was rendered with change; the reply body matches the list.
TEST(EndpointCacheTest, ReadsTheAdaptersAgainOnlyWhenTheListIsStale) {
  int reads = 0;
  std::vector<AdapterAddress> adapters = {{"Ethernet", "192.168.1.4", true}};
  auto now = EndpointCache::Clock::time_point{};
  EndpointCache cache([&]() -> Result<std::vector<AdapterAddress>> { return ++reads, adapters; }, [&] { return now; },
                      std::chrono::seconds(1));
  const BoundPorts ports;
  const auto first = cache.get("fp", ports);
  ASSERT_EQ(first->endpoints.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(first->reply_body),
            (nlohmann::json{{"ok", true}, {"endpoints", {to_json_value(first->endpoints[0])}}}));
  EXPECT_EQ(first->json, nlohmann::json::array({to_json_value(first->endpoints[0])}));

  adapters.push_back({"Wi-Fi", "10.0.0.7", true});
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(cache.get("fp", ports), first);
  EXPECT_EQ(reads, 1);

  const struct {
    std::string fingerprint;
    BoundPorts ports;
    std::chrono::milliseconds later;
    std::size_t endpoints;
  } changes[] = {
      {"fp", ports, std::chrono::milliseconds(1), 2},                                // stale
      {"other", ports, std::chrono::milliseconds(0), 2},                             // another fingerprint
      {"other", BoundPorts::from_main_port(5000), std::chrono::milliseconds(0), 2},  // other ports
  };
  int expected_reads = 1;
  for (const auto& c : changes) {
    now += c.later;
    const auto list = cache.get(c.fingerprint, c.ports);
    EXPECT_EQ(reads, ++expected_reads);
    ASSERT_EQ(list->endpoints.size(), c.endpoints);
    EXPECT_EQ(list->endpoints[0].certificate_sha256, c.fingerprint);
    EXPECT_EQ(list->endpoints[0].trackpad_udp, "192.168.1.4:" + std::to_string(c.ports.trackpad_udp));
  }
}

TEST(EndpointCacheTest, AnUnreadableAdapterListServesNoEndpoints) {
  EndpointCache cache([]() -> Result<std::vector<AdapterAddress>> { return fail("netlink refused"); },
                      [] { return EndpointCache::Clock::time_point{}; });
  const auto list = cache.get("fp", {});
  EXPECT_TRUE(list->endpoints.empty());
  EXPECT_EQ(list->reply_body, R"({"endpoints":[],"ok":true})");
}

TEST(VirtualInterfaceTest, MatchesTheMarksAnywhereIgnoringAsciiCase) {
  for (const char* name :
       {"vEthernet (Default Switch)", "Hyper-V Adapter", "WSL", "docker0", "VMware Network", "VirtualBox Host-Only",
        "Tailscale", "ZeroTier One", "Teredo Tunneling", "tun0", "Tunable NIC", "Cisco VPN"}) {
    EXPECT_TRUE(is_virtual_interface(name)) << name;
  }
  for (const char* name : {"Wi-Fi", "Ethernet 2", "en0", "Realtek USB GbE"}) {
    EXPECT_FALSE(is_virtual_interface(name)) << name;
  }
}

TEST(EndpointSortKeyTest, AdapterClassThenAddressClass) {
  EXPECT_LT(endpoint_sort_key("Wi-Fi", "10.0.0.7"), endpoint_sort_key("vEthernet (WSL)", "172.20.1.5"));
  EXPECT_LT(endpoint_sort_key("Realtek USB", "203.0.113.4"), endpoint_sort_key("vEthernet (WSL)", "172.20.1.5"));
  EXPECT_LT(endpoint_sort_key("Ethernet", "192.168.1.4"), endpoint_sort_key("Wi-Fi", "10.0.0.7"));
  EXPECT_EQ(std::get<3>(endpoint_sort_key("x", "not an address")), 0u);
}

TEST(HostHeaderPortTest, SecurePortForTheHostTheClientUsed) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"host", 4180},      {"host:", 4180},       {"host:abc", 4180},   {"host:70000", 4180}, {"host:4177", 4180},
      {"host:5000", 5003}, {"host:65534", 65535}, {"host:+5000", 5003}, {"[::1]:5000", 5003}, {"[::1]", 4180},
  };
  for (const auto& [host, port] : cases) EXPECT_EQ(host_header_port(host), port) << host;
}

TEST(AuthorityWithPortTest, ReplacesThePortOfTheHostPart) {
  EXPECT_EQ(authority_with_port("[fe80::1]:4177", 4180), "[fe80::1]:4180");
  EXPECT_EQ(authority_with_port("192.168.1.4:4177", 4180), "192.168.1.4:4180");
  EXPECT_EQ(authority_with_port("studio.local", 4180), "studio.local:4180");
  EXPECT_EQ(authority_with_port("[fe80::1", 4180), "[fe80::1:4180");
}

}  // namespace
}  // namespace korvanet::server
