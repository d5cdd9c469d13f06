#include "net/http/local_request_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvanet::server {
namespace {

using Text = std::optional<std::string>;

struct GateCase {
  Text host;
  Text authority;
  Text origin;
  bool loopback_peer;
  bool allowed;
};

const std::nullopt_t none = std::nullopt;

const GateCase kCases[] = {
    // Private, loopback and link-local addresses and local names pass.
    GateCase{"192.168.1.4:4177", none, none, false, true},
    GateCase{"10.1.2.3", none, none, false, true},
    GateCase{"172.16.0.1:80", none, none, false, true},
    GateCase{"172.31.255.255", none, none, false, true},
    GateCase{"169.254.7.7", none, none, false, true},
    GateCase{"127.0.0.1:4177", none, none, false, true},
    GateCase{"[::1]:4177", none, none, false, true},
    GateCase{"[fe80::1]:4177", none, none, false, true},
    GateCase{"[fd12::5]", none, none, false, true},
    GateCase{"LOCALHOST:4177", none, none, false, true},
    GateCase{"studio.local:4177", none, none, false, true},
    GateCase{"localhost:", none, none, false, true},
    // Public addresses and names, and anything that is not a bare authority, are refused.
    GateCase{"8.8.8.8", none, none, false, false},
    GateCase{"172.32.0.1", none, none, false, false},
    GateCase{"11.0.0.1", none, none, false, false},
    GateCase{"example.com", none, none, false, false},
    GateCase{"studio.local.example.com", none, none, false, false},
    GateCase{"[2001:db8::1]", none, none, false, false},
    GateCase{"[::ffff:127.0.0.1]", none, none, false, false},
    GateCase{"localhost.", none, none, false, false},
    GateCase{"user@localhost", none, none, false, false},
    GateCase{"localhost/x", none, none, false, false},
    GateCase{"localhost?q", none, none, false, false},
    GateCase{"localhost#f", none, none, false, false},
    GateCase{"localhost:70000", none, none, false, false},
    GateCase{"local\x01host", none, none, false, false},
    GateCase{"", none, none, false, false},
    // Host and authority: the authority stands in for a missing Host and must match a present one.
    GateCase{none, none, none, false, false},
    GateCase{none, "127.0.0.1:4177", none, false, true},
    GateCase{"localhost:4177", "LOCALHOST:4177", none, false, true},
    GateCase{"127.0.0.1:4177", "localhost:4177", none, false, false},
    // Origin: the page's own host passes byte for byte, another origin does not.
    GateCase{"192.168.1.4:4177", none, "http://192.168.1.4:4177", false, true},
    GateCase{"192.168.1.4:4177", none, "https://192.168.1.4:4177", false, false},
    GateCase{"192.168.1.4:4177", none, "http://evil.example", false, false},
    GateCase{"LOCALHOST:4177", none, "http://localhost:4177", false, false},
    GateCase{"192.168.1.4:4177", none, "http://192.168.1.4:4177\x7f", false, false},
    // The desktop UI's own origins pass only from a loopback peer.
    GateCase{"127.0.0.1:4177", none, "app://localhost", true, true},
    GateCase{"127.0.0.1:4177", none, "http://app.localhost", true, true},
    GateCase{"127.0.0.1:4177", none, "https://app.localhost", true, true},
    GateCase{"127.0.0.1:4177", none, "app://localhost", false, false},
};

TEST(LocalRequestTest, DecidesByHostAuthorityAndOrigin) {
  auto view = [](const Text& t) { return t ? std::optional<std::string_view>(*t) : std::nullopt; };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_local_request(view(c.host), view(c.authority), view(c.origin), c.loopback_peer), c.allowed)
        << "host=" << c.host.value_or("-") << " authority=" << c.authority.value_or("-")
        << " origin=" << c.origin.value_or("-");
  }
}

TEST(LoopbackPeerTest, OnlyLoopbackAddressesInTheirOwnForm) {
  EXPECT_TRUE(is_loopback_peer("127.0.0.1"));
  EXPECT_TRUE(is_loopback_peer("127.200.1.9"));
  EXPECT_TRUE(is_loopback_peer("::1"));
  EXPECT_FALSE(is_loopback_peer("::ffff:127.0.0.1"));
  EXPECT_FALSE(is_loopback_peer("192.168.1.4"));
  EXPECT_FALSE(is_loopback_peer("not an address"));
}

TEST(LocalRequestGateTest, RefusesWithAnEmptyForbidden) {
  HttpRequest request;
  request.headers = {{"host", "8.8.8.8"}};
  auto refusal = local_request_gate(request);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403u);
  EXPECT_TRUE(refusal->body.empty());
  EXPECT_TRUE(refusal->content_type.empty());

  request.headers = {{"host", "127.0.0.1:4177"}, {"origin", "https://app.localhost"}};
  request.peer_is_loopback = true;
  EXPECT_FALSE(local_request_gate(request));
  request.peer_is_loopback = false;  // e.g. ::ffff:127.0.0.1
  EXPECT_TRUE(local_request_gate(request));
}

}  // namespace
}  // namespace korvanet::server
