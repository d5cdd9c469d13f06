#include "net/udp/socket_address.hpp"

#include <gtest/gtest.h>

namespace korvanet::server {
namespace {

TEST(DerivedUdpAddressTest, PortOfTheTextPlusOneOrTwo) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"0.0.0.0:4177", "0.0.0.0:4178", "0.0.0.0:4179"},          {"0.0.0.0:0", "0.0.0.0:1", "0.0.0.0:2"},
      {"127.0.0.1:65534", "127.0.0.1:65535", "127.0.0.1:65535"}, {"[::1]:5000", "[::1]:5001", "[::1]:5002"},
      {"localhost:5000", "0.0.0.0:4178", "0.0.0.0:4179"},        {"0.0.0.0", "0.0.0.0:4178", "0.0.0.0:4179"},
      {"0.0.0.0:70000", "0.0.0.0:4178", "0.0.0.0:4179"},         {"::1:5000", "0.0.0.0:4178", "0.0.0.0:4179"},
  };
  for (const auto& [listen, trackpad, discovery] : cases) {
    EXPECT_EQ(trackpad_udp_address(listen), trackpad) << listen;
    EXPECT_EQ(discovery_udp_address(listen), discovery) << listen;
  }
}

}  // namespace
}  // namespace korvanet::server
