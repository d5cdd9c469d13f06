#include "discovery/service_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "hub/endpoints.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

class ServiceInfoTest : public testing::ServerFixture {};

TEST_F(ServiceInfoTest, BrowsersAreSentToThePairingPage) {
  const std::pair<std::string, bool> cases[] = {
      {"text/html,application/xhtml+xml,*/*;q=0.8", true},
      {"application/json, text/html", true},
      {"TEXT/HTML", false},
      {"application/json", false},
      {"text/html\x01", false},
  };
  for (const auto& [accept, redirect] : cases) {
    const HttpReply reply = service_info_route(app, testing::route_input("GET", {{"accept", accept}}));
    EXPECT_EQ(reply.status, redirect ? 307u : 200u) << accept;
    if (redirect) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string, std::string>>{{"Location", "/web"}}));
    } else {
      EXPECT_EQ(reply.content_type, "application/json");
    }
  }
}

struct HostCase {
  std::string host;
  unsigned port;
  std::string ws, trackpad, secure_url, secure_ws, secure_trackpad;
};

TEST_F(ServiceInfoTest, DescriptionFollowsTheHostHeader) {
  const HostCase cases[] = {
      {"192.168.1.20:4177", 4177, "ws://192.168.1.20:4177/ws", "192.168.1.20:4178", "https://192.168.1.20:4180",
       "wss://192.168.1.20:4180/ws", "192.168.1.20:4181"},
      {"192.168.1.20:5000", 5000, "ws://192.168.1.20:5000/ws", "192.168.1.20:4178", "https://192.168.1.20:5003",
       "wss://192.168.1.20:5003/ws", "192.168.1.20:4181"},
      {"studio.local", 4177, "ws://studio.local:4177/ws", "studio.local:4178", "https://studio.local:4180",
       "wss://studio.local:4180/ws", "studio.local:4181"},
      {"host:65534", 65534, "ws://host:65534/ws", "host:4178", "https://host:65535", "wss://host:65535/ws",
       "host:4181"},
      {"[fe80::1]:4177", 4177, "ws://[fe80::1]:4177/ws", "[fe80::1]:4178", "https://[fe80::1]:4180",
       "wss://[fe80::1]:4180/ws", "[fe80::1]:4181"},
  };
  for (const auto& c : cases) {
    const auto body =
        nlohmann::json::parse(service_info_route(app, testing::route_input("GET", {{"host", c.host}})).body);
    EXPECT_EQ(body.at("port"), c.port) << c.host;
    EXPECT_EQ(body.at("ws"), c.ws) << c.host;
    EXPECT_EQ(body.at("trackpadUdp"), c.trackpad) << c.host;
    EXPECT_EQ(body.at("secureUrl"), c.secure_url) << c.host;
    EXPECT_EQ(body.at("secureWsUrl"), c.secure_ws) << c.host;
    EXPECT_EQ(body.at("secureTrackpadUdp"), c.secure_trackpad) << c.host;
    EXPECT_EQ(body.at("ok"), true);
    EXPECT_EQ(body.at("service"), "sablecrest-desktop");
    EXPECT_EQ(body.at("desktopName"), "Studio");
    EXPECT_EQ(body.at("transportProtocolVersion"), 3);
    EXPECT_EQ(body.at("certificateSha256"), app.transport_identity.certificate_sha256());
    EXPECT_TRUE(body.at("endpoints").is_array());
    EXPECT_EQ(body.size(), 13u);
  }
}

TEST_F(ServiceInfoTest, BoundUdpPortsAreNamedWhereverUdpIsNamed) {
  app.bound_ports->set(BoundPorts::from_main_port(5000));
  const auto body =
      nlohmann::json::parse(service_info_route(app, testing::route_input("GET", {{"host", "192.168.1.20:5000"}})).body);
  EXPECT_EQ(body.at("trackpadUdp"), "192.168.1.20:5001");
  EXPECT_EQ(body.at("secureTrackpadUdp"), "192.168.1.20:5004");
  EXPECT_EQ(body.at("secureUrl"), "https://192.168.1.20:5003");  // TCP ports keep their own rule

  const auto endpoints =
      build_connection_endpoints({{"Ethernet", "192.168.1.4", true}}, "fp", BoundPorts::from_main_port(5000));
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].trackpad_udp, "192.168.1.4:5001");
  EXPECT_EQ(endpoints[0].secure_trackpad_udp, "192.168.1.4:5004");
  EXPECT_EQ(endpoints[0].http_url, "http://192.168.1.4:4177");
}

TEST_F(ServiceInfoTest, EndpointListRoute) {
  const HttpReply reply = connection_endpoints_route(app, testing::route_input("GET"));
  EXPECT_EQ(reply.status, 200u);
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body.at("ok"), true);
  EXPECT_TRUE(body.at("endpoints").is_array());
}

TEST_F(ServiceInfoTest, PageIsOnlyForLoopbackPeersAndOpensNoWindowForOthers) {
  const HttpReply refused = web_page_route(app, testing::route_input("GET", {}, "", "192.168.1.50", false));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(locked().pending_pairing.has_value());

  const HttpReply first = web_page_route(app, testing::route_input("GET", {}, "", "127.0.0.1", true));
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.content_type, "text/html; charset=utf-8");
  ASSERT_TRUE(locked().pending_pairing.has_value());
  const auto window = *locked().pending_pairing;
  EXPECT_NE(first.body.find(R"(<div id="pin">)" + window.pin + "</div>"), std::string::npos);
  EXPECT_NE(first.body.find("new Date(\"" + window.expires_at + "\")"), std::string::npos);
  const HttpReply second = web_page_route(app, testing::route_input("GET", {}, "", "::1", true));
  EXPECT_EQ(second.body, first.body);  // the same window is shown, not replaced
}

TEST_F(ServiceInfoTest, PageShowsAWindowOpenedElsewhereAndReplacesAnExpiredOne) {
  const auto opened = start_pairing_window(locked(), app.desktop_id);
  EXPECT_NE(web_page_route(app, testing::route_input("GET", {}, "", "127.0.0.1", true)).body.find(opened.pin),
            std::string::npos);
  locked().pending_pairing->expires_at = "2000-01-01T00:00:00.000Z";
  web_page_route(app, testing::route_input("GET", {}, "", "127.0.0.1", true));
  ASSERT_TRUE(locked().pending_pairing.has_value());
  EXPECT_NE(locked().pending_pairing->id, opened.id);
}

// The id loaded with the state is the one "/" and a window "/web" opens give; the file is not
// read again, so a later change of it (or its removal) shows nowhere before the next start.
TEST_F(ServiceInfoTest, TheDesktopIdIsTheOneLoadedWithTheState) {
  const auto file = dir.path() / "desktop-id";
  ASSERT_TRUE(std::filesystem::exists(file));
  for (const bool removed : {false, true}) {
    if (removed) {
      std::filesystem::remove(file);
    } else {
      korvanet::testing::write_text(file, "another-desktop-0000000001");
    }
    locked().pending_pairing.reset();
    const HttpReply info = service_info_route(app, testing::route_input("GET", {{"accept", "application/json"}}));
    EXPECT_EQ(nlohmann::json::parse(info.body).at("desktopId"), app.desktop_id) << removed;
    web_page_route(app, testing::route_input("GET", {}, "", "127.0.0.1", true));
    ASSERT_TRUE(locked().pending_pairing.has_value());
    EXPECT_EQ(locked().pending_pairing->desktop_id, app.desktop_id) << removed;
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PairingPageTest, RendersTheTextsEscapedWithTheBoundPorts) {
  const std::string page =
      render_pairing_page({"A&B <{pin}>", "windows", "123456", "2030-01-01T00:00:00.000Z", 5000, 5001});
  EXPECT_NE(page.find("<title>Korvanet Companion &mdash; A&amp;B &lt;{pin}&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("Select <strong>A&amp;B &lt;{pin}&gt;</strong> and enter the 6-digit pairing PIN shown above."),
            std::string::npos);
  EXPECT_NE(page.find("Port 5000"), std::string::npos);
  EXPECT_NE(page.find("Port 5001"), std::string::npos);
  for (const char* text :
       {"Companion server active", "Enter this PIN in your Korvanet mobile app",
        R"(<span id="countdown">calculating...</span>)", "Refresh PIN", "Device Pairing", "Server Information",
        "Korvanet Desktop Companion &bull; Headless Linux Edition", "Expired (reloading...)", "#0b0f19", "#38bdf8",
        "rgba(56, 189, 248, 0.15)", "#34d399", "width=device-width, initial-scale=1"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
}

TEST(AuthorityTest, PortsAndHostParts) {
  const std::pair<const char*, std::uint16_t> secure_ports[] = {
      {"host", 4180},      {"host:", 4180},     {"host:abc", 4180},    {"host:70000", 4180},
      {"host:4177", 4180}, {"host:5000", 5003}, {"host:65534", 65535}, {"host:+5000", 5003},
  };
  for (const auto& [host, port] : secure_ports) EXPECT_EQ(host_header_port(host), port) << host;
  EXPECT_EQ(authority_with_port("[fe80::1]:4177", 4180), "[fe80::1]:4180");
  EXPECT_EQ(authority_with_port("192.168.1.4:4177", 4180), "192.168.1.4:4180");
  EXPECT_EQ(authority_with_port("name", 4178), "name:4178");
  EXPECT_EQ(authority_port("h:+80"), 80);
  EXPECT_EQ(authority_port("h:+"), 4177);
  EXPECT_EQ(authority_port("h"), 4177);
}

TEST(AuthorityTest, ConnectionAddressesKeepPrivateAddressesOfRealAdapters) {
  const auto endpoints = build_connection_endpoints({{"Ethernet", "192.168.1.4", true},
                                                     {"vEthernet (WSL)", "172.20.1.5", true},
                                                     {"Wi-Fi", "10.0.0.7", true},
                                                     {"Realtek", "203.0.113.4", true},
                                                     {"Other", "172.16.0.9", true}},
                                                    "fp");
  EXPECT_EQ(drop_virtual_interfaces(endpoints), (std::vector<std::string>{"192.168.1.4", "10.0.0.7", "172.16.0.9"}));
}

}  // namespace
}  // namespace korvanet::server
