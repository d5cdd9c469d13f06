#include "protocol/discovery_datagram.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvanet::server {
namespace {

struct AnswerCase {
  const char* label;
  std::string id;
  std::string name;
  std::uint16_t port;
  std::string expected;
};

TEST(DiscoveryAnswerText, CleansIdAndNameAndKeepsFourLines) {
  const std::string a80(80, 'a');
  const std::string n80(80, 'n');
  const std::string e80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  const std::vector<AnswerCase> cases = {
      {"plain", "desk-1", "Studio", 4177, "KORVANET_HERE_V1\ndesk-1\nStudio\n4177"},
      {"id loses control characters",
       "ab\ncd\x7F"
       "e",
       "N", 5000, "KORVANET_HERE_V1\nabcde\nN\n5000"},
      {"id C1 control removed",
       "ab\xC2\x85"
       "c",
       "N", 1, "KORVANET_HERE_V1\nabc\nN\n1"},
      {"name controls become spaces", "id", "my\tdesk\nx\x1B", 4177, "KORVANET_HERE_V1\nid\nmy desk x \n4177"},
      {"id cut after removal", "\n\n" + a80 + "zz", "N", 0, "KORVANET_HERE_V1\n" + a80 + "\nN\n0"},
      {"name cut before replacement", "id", n80 + "\n\n", 4177, "KORVANET_HERE_V1\nid\n" + n80 + "\n4177"},
      {"name counts characters not bytes", "id", e80 + "\xC3\xA9", 4177, "KORVANET_HERE_V1\nid\n" + e80 + "\n4177"},
      {"invalid UTF-8 becomes U+FFFD", "i\xFFz", "n\xC3", 4177,
       "KORVANET_HERE_V1\ni\xEF\xBF\xBDz\nn\xEF\xBF\xBD\n4177"},
      {"empty fields", "", "", 65535, "KORVANET_HERE_V1\n\n\n65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discovery_answer_text(c.id, c.name, c.port), c.expected) << c.label;
  }
}

TEST(DiscoveryAnswerText, LongestAnswerFitsTheLimit) {
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xF0\x9F\x98\x80";  // four-byte characters
  const std::string answer = discovery_answer_text(wide, wide, 65535);
  EXPECT_EQ(answer.size(), 664u);
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 3);
}

TEST(DiscoveryPortToMain, DerivesFromLiteralAddressesOnly) {
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {
      {"0.0.0.0:4179", 4177}, {"0.0.0.0:5002", 5000},   {"192.168.1.4:2", 0},    {"0.0.0.0:1", 0},
      {"0.0.0.0:0", 0},       {"[::]:4179", 4177},      {"[fe80::1]:70", 68},    {"localhost:4179", 4177},
      {"0.0.0.0", 4177},      {"0.0.0.0:", 4177},       {"0.0.0.0:65536", 4177}, {"0.0.0.0:+5002", 4177},
      {"::1:4179", 4177},     {"[1.2.3.4]:5002", 4177}, {"0.0.0.0:50x2", 4177},  {"", 4177},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(discovery_port_to_main(text), port) << text;
}

TEST(DiscoveryRequest, OnlyTheExactTwentyBytesMatch) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"KORVANET_DISCOVER_V1", true},
      {"KORVANET_DISCOVER_V1\n", false},
      {"KORVANET_DISCOVER_V", false},
      {"korvanet_discover_v1", false},
      {"", false},
      {" KORVANET_DISCOVER_V1", false},
      {"KORVANET_DISCOVER_V2", false},
  };
  for (const auto& [text, match] : cases) EXPECT_EQ(is_discovery_request(bytes(text)), match) << text;
}

}  // namespace
}  // namespace korvanet::server
