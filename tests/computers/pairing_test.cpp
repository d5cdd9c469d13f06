// The checks pairing makes before it trusts another desktop, the readers of its two replies, the
// address probe and the inputs refused before any request.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <future>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "computers/stores/pairing.hpp"
#include "computers/stores/pairing_checks.hpp"
#include "computers/stores/pairing_replies.hpp"
#include "support/json_mutation.hpp"
#include "support/nested_json.hpp"

namespace korvanet::computers::pairing_tests {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kFingerprint = "ab12cd34ef567890ab12cd34ef567890ab12cd34ef567890ab12cd34ef567890";

TEST(SecurityCode, NormalisesWhatTheUserTyped) {
  struct Case {
    std::string typed;
    std::optional<std::string> code;  // none: refused
  };
  const Case cases[] = {
      {"ab12cd34ef56", "ab12cd34ef56"},
      {"AB12-cd34 EF56", "ab12cd34ef56"},
      {"  ab12 cd34-ef56\n", "ab12cd34ef56"},
      {"--ab12--cd34ef56  ", "ab12cd34ef56"},
      {"ab12cd34ef5", std::nullopt},
      {"ab12cd34ef567", std::nullopt},
      {"ab12cd34ef5g", std::nullopt},
      {"ab12\tcd34ef56", std::nullopt},
      {"ab12_cd34ef56", std::nullopt},
      {"", std::nullopt},
      // The layout's white-space rule: an ideographic or no-break space around the code goes too,
      // inside it one stays and refuses it.
      {"\u3000ab12cd34ef56", "ab12cd34ef56"},
      {"ab12cd34ef56\u00a0", "ab12cd34ef56"},
      {"ab12\u3000cd34ef56", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto code = normalize_security_code(c.typed);
    if (c.code) {
      ASSERT_TRUE(code.has_value()) << c.typed;
      EXPECT_EQ(*code, *c.code);
    } else {
      ASSERT_FALSE(code.has_value()) << c.typed;
      EXPECT_EQ(code.error(), "Enter the 12-character security code shown on the other computer");
    }
  }
}

TEST(SecurityCode, MatchesOnlyTheFingerprintsBeginning) {
  const std::string upper = "AB12CD34EF567890AB12CD34EF567890AB12CD34EF567890AB12CD34EF567890";
  EXPECT_TRUE(fingerprint_matches_code(kFingerprint, "ab12cd34ef56"));
  EXPECT_TRUE(fingerprint_matches_code(upper, "ab12cd34ef56"));
  EXPECT_FALSE(fingerprint_matches_code(kFingerprint, "b12cd34ef567"));
  EXPECT_FALSE(fingerprint_matches_code(kFingerprint, "ab12cd34ef57"));
  EXPECT_FALSE(fingerprint_matches_code("ab12cd34ef5", "ab12cd34ef56"));
}

// A listener whose backlog is full: its next connection attempt is never answered.
struct FullBacklog {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket filler{io};
  FullBacklog() {
    acceptor.open(tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen(0);  // one connection waits, the next SYN is dropped
    filler.connect(acceptor.local_endpoint());
  }
};

TEST(ConnectProbe, SlowestAttemptCountsAndAFailedOneIs120ms) {
  asio::io_context io;
  tcp::acceptor open(io, {asio::ip::address_v4::loopback(), 0});
  // Bound without listening: every connection is refused at once.
  tcp::socket closed(io);
  closed.open(tcp::v4());
  closed.bind({asio::ip::address_v4::loopback(), 0});
  const auto refused = closed.local_endpoint();
  FullBacklog full;
  const auto unanswered = full.acceptor.local_endpoint();

  EXPECT_EQ(probe_connect_latency(refused.address().to_v4(), refused.port()), std::nullopt);
  EXPECT_EQ(server::slowest_connect_time({refused, unanswered, refused}), std::nullopt);
  EXPECT_EQ(server::slowest_connect_time({unanswered, open.local_endpoint(), open.local_endpoint()}), 120ms);
  const auto quick = probe_connect_latency(asio::ip::address_v4::loopback(), open.local_endpoint().port());
  ASSERT_TRUE(quick.has_value());
  EXPECT_GT(*quick, 0ns);
  EXPECT_LT(*quick, 120ms);
}

TEST(ConnectProbe, AddressChoiceTakesTheQuickestPrivateCandidate) {
  using Times = std::map<std::string, std::chrono::nanoseconds>;
  struct Case {
    std::string entered;
    std::vector<std::string> announced;
    Times answers;  // addresses not listed do not answer
    std::string chosen;
    std::vector<std::string> probed;
  };
  const Case cases[] = {
      // The entered address does not answer on 4180; another private one does.
      {"10.0.0.5", {"10.0.0.5", "192.168.1.7"}, {{"192.168.1.7", 4ms}}, "192.168.1.7", {"10.0.0.5", "192.168.1.7"}},
      // Equal times: the lower address; public and non-IPv4 entries are skipped.
      {"192.168.1.9",
       {"8.8.8.8", "fe80::1", "172.16.0.2", "not an address"},
       {{"192.168.1.9", 3ms}, {"172.16.0.2", 3ms}},
       "172.16.0.2",
       {"172.16.0.2", "192.168.1.9"}},
      // Only the first eight entries count.
      {"10.1.1.1",
       {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5", "1.1.1.6", "1.1.1.7", "1.1.1.8", "10.9.9.9"},
       {{"10.9.9.9", 1ms}},
       "10.1.1.1",
       {"10.1.1.1"}},
      // Nothing answers: the entered address.
      {"10.0.0.5", {"10.0.0.6"}, {}, "10.0.0.5", {"10.0.0.5", "10.0.0.6"}},
      // IPv6 is used as entered, without a probe.
      {"fd00::5", {"10.0.0.6"}, {{"10.0.0.6", 1ms}}, "fd00::5", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> probed;
    const auto chosen = choose_link_address(
        asio::ip::make_address(c.entered), c.announced,
        [&](const asio::ip::address_v4& address, std::uint16_t port) -> std::optional<std::chrono::nanoseconds> {
          EXPECT_EQ(port, 4180);
          probed.push_back(address.to_string());
          auto it = c.answers.find(address.to_string());
          if (it == c.answers.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(chosen.to_string(), c.chosen) << c.entered;
    EXPECT_EQ(probed, c.probed) << c.entered;
  }
}

const std::string kMetadata =
    R"({"id":"s-1","desktopId":"desk-2","desktopName":" Office ","pairUrl":"http://x/pair","expiresAt":5,)"
    R"("certificateSha256":"AB12","transportProtocolVersion":3,"computerControlVersion":1,)"
    R"("connectionAddresses":["10.0.0.2","fd00::2"],"secureUrl":{"nested":[1,2,{"a":null}]}})";

TEST(PairingReplies, MetadataReadsObjectsAndArraysWithDefaults) {
  auto read = read_pairing_metadata(kMetadata);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->id, "s-1");
  EXPECT_EQ(read->desktop_id, "desk-2");
  EXPECT_EQ(read->desktop_name, " Office ");
  EXPECT_EQ(read->certificate_sha256, "AB12");
  EXPECT_EQ(read->transport_protocol_version, 3);
  EXPECT_EQ(read->computer_control_version, 1);
  EXPECT_EQ(read->connection_addresses, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));

  auto old = read_pairing_metadata(R"( ["s","d","n","f",2] )");
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_EQ(old->transport_protocol_version, 2);
  EXPECT_EQ(old->computer_control_version, 0);
  EXPECT_TRUE(old->connection_addresses.empty());
  auto whole = read_pairing_metadata(R"(["s","d","n","f",3,1,["10.0.0.2"]])");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->connection_addresses.size(), 1u);
}

TEST(PairingReplies, ConfirmationReadsTheDeviceRecord) {
  auto read = read_pairing_confirmation(
      R"({"device":{"id":"x","platform":"computer","pairedAt":1,"connected":false},"token":"t"})");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->token, "t");
  EXPECT_EQ(read->device.platform, "computer");
  auto array = read_pairing_confirmation(R"(["t",["computer"]])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->device.platform, "computer");
}

TEST(PairingReplies, UnreadableReplies) {
  const std::string head = R"({"id":"s","desktopId":"d","desktopName":"n","certificateSha256":"f",)";
  const std::string metadata[] = {
      head + R"("transportProtocolVersion":3.0})",
      head + R"("transportProtocolVersion":256})",
      head + R"("transportProtocolVersion":-1})",
      head + R"("transportProtocolVersion":3e0})",
      head + R"("transportProtocolVersion":3,"computerControlVersion":null})",
      head + R"("transportProtocolVersion":3,"connectionAddresses":null})",
      head + R"("transportProtocolVersion":3,"connectionAddresses":["a",1]})",
      head + R"("transportProtocolVersion":3,"id":"again"})",
      head + R"("transportProtocolVersion":3} {})",
      head + R"("transportProtocolVersion":3}x)",
      R"({"id":"s","desktopId":"d","desktopName":"n","transportProtocolVersion":3})",
      R"({"id":null,"desktopId":"d","desktopName":"n","certificateSha256":"f","transportProtocolVersion":3})",
      R"(["s","d","n","f"])",
      R"(["s","d","n","f",3,1,[],"extra"])",
      R"("metadata")",
      "",
      head + R"("transportProtocolVersion":3,"secureUrl":)" + testing::nested_json(200, false) + "}",
  };
  for (const auto& body : metadata) EXPECT_FALSE(read_pairing_metadata(body).has_value()) << body;
  const std::string confirmations[] = {
      R"({"token":"t"})",
      R"({"token":"t","device":null})",
      R"({"token":"t","device":{}})",
      R"({"token":"t","device":{"platform":null}})",
      R"({"token":"t","token":"u","device":{"platform":"computer"}})",
      R"({"token":"t","device":{"platform":"computer","platform":"computer"}})",
      R"({"token":"t","device":{"platform":"computer"}}{"token":"u"})",
      R"({"token":7,"device":{"platform":"computer"}})",
      R"(["t"])",
      testing::nested_json(100000, true),
  };
  for (const auto& body : confirmations) EXPECT_FALSE(read_pairing_confirmation(body).has_value()) << body;
  EXPECT_EQ(read_pairing_metadata(head + R"("transportProtocolVersion":256})").error(),
            "invalid value: integer `256`, expected u8 at line 1 column 98");
}

// Seeds and deterministic mutations of them are read or refused, never crash (run under the
// sanitizers); deep nesting of every shape is refused without recursion.
TEST(PairingReplies, SeedReplay) {
  const std::vector<std::string> seeds = {
      kMetadata,
      R"(["s","d","n","f",3,1,["10.0.0.2"]])",
      R"({"token":"0123456789abcdef0123456789abcdef","device":{"platform":"computer","name":"A\u00e9"}})",
      R"(["t",["computer"]])",
  };
  std::mt19937 rng(20261216);
  std::size_t read = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      const std::string text = round == 0 ? seed : testing::mutate_json_text(seed, rng);
      read += read_pairing_metadata(text).has_value();
      read += read_pairing_confirmation(text).has_value();
    }
  }
  EXPECT_GE(read, seeds.size());
  for (std::size_t levels : {127u, 128u, 129u, 5000u, 200000u}) {
    for (bool objects : {false, true}) {
      const std::string deep = testing::nested_json(levels, objects);
      EXPECT_FALSE(read_pairing_metadata(deep).has_value());
      EXPECT_FALSE(read_pairing_confirmation(R"({"token":"t","device":)" + deep + "}").has_value());
      EXPECT_FALSE(read_pairing_metadata(R"(["s","d","n","f",3,1,)" + deep + "]").has_value());
    }
  }
}

// Inputs that fail a check are answered before any request: a request would have answered another
// text ("Could not reach ..." or one of the other side's).
TEST(PairWithComputer, RefusesInputBeforeAnyRequest) {
  struct Case {
    std::string address, pin, code, error;
  };
  const std::string address_error = "Enter the other computer's local IP address";
  const std::string pin_error = "Enter the six-digit code shown on the other computer";
  const std::string code_error = "Enter the 12-character security code shown on the other computer";
  const Case cases[] = {
      {"127.0.0.1:4177", "123456", "ab12cd34ef56", address_error},
      {"[::1]", "123456", "ab12cd34ef56", address_error},
      {"localhost", "123456", "ab12cd34ef56", address_error},
      {"fe80::1%lo", "123456", "ab12cd34ef56", address_error},
      {"127.0.0", "123456", "ab12cd34ef56", address_error},
      {"", "123456", "ab12cd34ef56", address_error},
      {" 127.0.0.1 ", "12345", "ab12cd34ef56", pin_error},
      {"127.0.0.1", "1234567", "ab12cd34ef56", pin_error},
      {"127.0.0.1", "12a456", "ab12cd34ef56", pin_error},
      {"127.0.0.1", " 123456", "ab12cd34ef56", pin_error},
      {"127.0.0.1", "012345", "ab12cd34ef5", code_error},
      {"::1", "012345", "ab12cd34ef567", code_error},
  };
  server::Runtime runtime;
  for (const auto& c : cases) {
    auto answer =
        asio::co_spawn(runtime.io(),
                       pair_with_computer(ComputerLinkStore{}, c.address, c.pin, c.code, "this-desktop-0000000000"),
                       asio::use_future)
            .get();
    ASSERT_FALSE(answer.has_value()) << c.address;
    EXPECT_EQ(answer.error(), c.error) << c.address << " " << c.pin << " " << c.code;
  }
  // A damaged link file is answered first.
  ComputerLinkStore damaged;
  **damaged.load_error->lock() = "Saved computer links cannot be read: broken";
  auto answer =
      asio::co_spawn(runtime.io(), pair_with_computer(damaged, "nonsense", "1", "2", "this-desktop-0000000000"),
                     asio::use_future)
          .get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Saved computer links cannot be read: broken");
}

}  // namespace
}  // namespace korvanet::computers::pairing_tests
