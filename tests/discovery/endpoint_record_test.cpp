#include "hub/endpoint_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hub/endpoints.hpp"

namespace korvanet::server {
namespace {

TEST(RequestAuthority, UsesTheHostHeaderAndAddsThePortWhenItHasNone) {
  struct Case {
    std::optional<std::string_view> host;
    const char* authority;
  };
  const Case cases[] = {
      {"192.168.1.20:4177", "192.168.1.20:4177"},
      {"192.168.1.20", "192.168.1.20:4177"},
      {"  192.168.1.20:8080 ", "192.168.1.20:8080"},
      {"[fe80::1]:4177", "[fe80::1]:4177"},
      {"[fe80::1]", "[fe80::1]:4177"},
      {"[fe80::1", "[fe80::1:4177"},
      {"fe80::1", "fe80::1"},
      {"10.0.0.5:", "10.0.0.5::4177"},
      {"10.0.0.5:+80", "10.0.0.5:+80"},
      {"10.0.0.5:00080", "10.0.0.5:00080"},
      {"10.0.0.5:-80", "10.0.0.5:-80:4177"},
      {"10.0.0.5:65536", "10.0.0.5:65536:4177"},
      {"10.0.0.5:80a", "10.0.0.5:80a:4177"},
      {"bad\x01host", "10.1.2.3:4177"},
      {"", "10.1.2.3:4177"},
      {"   ", "10.1.2.3:4177"},
      {std::nullopt, "10.1.2.3:4177"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_authority(c.host, 4177, "10.1.2.3"), c.authority) << (c.host ? *c.host : "<none>");
  }
  EXPECT_EQ(request_authority(std::nullopt, 4177, "10.1.2.3:99"), "10.1.2.3:99");
}

TEST(ServerEndpoint, JsonHasExactlyTheFiveKeysInOrder) {
  ServerEndpoint e;
  e.desktop_name = "Studio";
  e.auth_token = "t";
  EXPECT_EQ(to_json_value(e).dump(),
            R"({"baseUrl":"http://127.0.0.1:4177","wsUrl":"ws://127.0.0.1:4177/ws","desktopName":"Studio",)"
            R"("authToken":"t","lanAddresses":[]})");
}

TEST(DesktopName, ComputerNameThenHostnameThenDefaultWithoutLocalSuffixes) {
  struct Case {
    const char* computername;
    const char* hostname;
    const char* name;
  };
  const Case cases[] = {
      {"STUDIO", "ignored", "STUDIO"},
      {nullptr, "studio.local.local", "studio"},
      {nullptr, "studio.LOCAL", "studio.LOCAL"},
      {nullptr, nullptr, "Korvanet Desktop"},
      {"", "other", ""},
  };
  for (const auto& c : cases) {
    c.computername ? ::setenv("COMPUTERNAME", c.computername, 1) : ::unsetenv("COMPUTERNAME");
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    EXPECT_EQ(desktop_name(), c.name);
  }
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("HOSTNAME");
}

}  // namespace
}  // namespace korvanet::server
