// Registration of linked computers connected inbound: the identity and limit rules, one pairing
// for one computer id, placement in the arrangement, and what the end of a session forgets.
#include "computers/links/inbound.hpp"

#include <gtest/gtest.h>

#include "computers/link_runtime_fixture.hpp"
#include "computers/links/display_topology.hpp"

namespace korvanet::computers {
namespace {

using link_fixture::kOwnDesktopId;
using link_fixture::placed;
using link_fixture::saved_link;
using link_fixture::screen_topology;

InboundHello hello_from(std::string id, std::string name = "Study", DisplayTopology topology = screen_topology()) {
  return InboundHello{std::move(id), std::move(name), std::move(topology), std::nullopt};
}

class InboundRegistration : public ::testing::Test, public link_fixture::LinkRuntimeFixture {
 protected:
  Status hello(const InboundHello& h, const std::string& token = "token-a", const std::string& connection = "conn-1",
               const std::string& peer = "192.168.1.50") {
    return register_inbound_computer(runtime, h, token, connection, peer);
  }
  std::unordered_map<std::string, InboundComputer> inbound() { return *runtime.inbound->lock_or_fatal(); }
};

std::string registration_verdict(const Status& s) { return s ? std::string("accepted") : s.error(); }

TEST_F(InboundRegistration, IdentityLimitAndOnePairingOneId) {
  struct Earlier {
    std::string id, token, connection = "conn-0";
  };
  struct Case {
    const char* what;
    std::size_t saved = 0;         // saved links "saved-0".., at 192.168.1.10, .11, ...
    std::vector<Earlier> earlier;  // registered before, in order
    InboundHello hello;
    std::string token = "token-a";
    std::string peer = "192.168.1.50";
    std::string verdict = "accepted";
  };
  DisplayTopology empty_topology;
  const std::vector<Case> cases = {
      {"this desktop's own id", 0, {}, hello_from(kOwnDesktopId), "token-a", "192.168.1.50", kInvalidLinkedComputer},
      {"an empty id", 0, {}, hello_from(""), "token-a", "192.168.1.50", kInvalidLinkedComputer},
      {"an id of 128 bytes", 0, {}, hello_from(std::string(128, 'i'))},
      {"an id of 129 bytes",
       0,
       {},
       hello_from(std::string(129, 'i')),
       "token-a",
       "192.168.1.50",
       kInvalidLinkedComputer},
      {"a name of 120 bytes", 0, {}, hello_from("pc", std::string(120, 'n'))},
      {"a name of 121 bytes",
       0,
       {},
       hello_from("pc", std::string(121, 'n')),
       "token-a",
       "192.168.1.50",
       kInvalidLinkedComputer},
      {"a name of spaces only",
       0,
       {},
       hello_from("pc", " \t\u3000 "),
       "token-a",
       "192.168.1.50",
       kInvalidLinkedComputer},
      {"no monitors",
       0,
       {},
       hello_from("pc", "Study", empty_topology),
       "token-a",
       "192.168.1.50",
       kInvalidLinkedComputer},
      {"a sixth id beside 5 saved links", 5, {}, hello_from("pc"), "token-a", "192.168.1.50", kTooManyLinkedComputers},
      {"one of the 5 saved ids, from its address", 5, {}, hello_from("saved-3"), "token-a", "192.168.1.13"},
      {"a new id beside 4 saved links and 1 inbound",
       4,
       {{"other", "token-b"}},
       hello_from("pc"),
       "token-a",
       "192.168.1.50",
       kTooManyLinkedComputers},
      {"a second hello of the same pairing, 4 saved links", 4, {{"pc", "token-a"}}, hello_from("pc", "Renamed")},
      {"an id held inbound under another token",
       0,
       {{"pc", "token-b"}},
       hello_from("pc"),
       "token-a",
       "192.168.1.50",
       kInvalidLinkedComputer},
      {"a pairing switching to another id",
       0,
       {{"pc", "token-a"}},
       hello_from("laptop"),
       "token-a",
       "192.168.1.50",
       kInvalidLinkedComputer},
      {"a saved link's id from another address",
       1,
       {},
       hello_from("saved-0"),
       "token-a",
       "192.168.1.99",
       kInvalidLinkedComputer},
      {"a saved link's id with no known address", 1, {}, hello_from("saved-0"), "token-a", "", kInvalidLinkedComputer},
      {"a saved link's id from its IPv4-mapped address",
       1,
       {},
       hello_from("saved-0"),
       "token-a",
       "::ffff:192.168.1.10"},
      {"a reconnect of the same pairing", 0, {{"pc", "token-a", "conn-0"}}, hello_from("pc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    link_fixture::LinkRuntimeFixture fresh;
    std::vector<StoredComputerLink> links;
    for (std::size_t i = 0; i < c.saved; ++i) {
      links.push_back(saved_link("saved-" + std::to_string(i), "192.168.1.1" + std::to_string(i)));
    }
    fresh.save_links(links);
    for (const auto& e : c.earlier) {
      ASSERT_TRUE(register_inbound_computer(fresh.runtime, hello_from(e.id), e.token, e.connection, "192.168.1.60"));
    }
    const auto before = *fresh.runtime.inbound->lock_or_fatal();
    const auto pairings_before = *fresh.runtime.inbound_pairings->lock_or_fatal();
    EXPECT_EQ(registration_verdict(register_inbound_computer(fresh.runtime, c.hello, c.token, "conn-1", c.peer)),
              c.verdict);
    const auto after = *fresh.runtime.inbound->lock_or_fatal();
    if (c.verdict != "accepted") {
      EXPECT_EQ(after.size(), before.size());
      for (const auto& [id, entry] : before) {
        ASSERT_TRUE(after.contains(id));
        EXPECT_EQ(after.at(id).device_token, entry.device_token);
        EXPECT_EQ(after.at(id).connection_id, entry.connection_id);
      }
      EXPECT_EQ(*fresh.runtime.inbound_pairings->lock_or_fatal(), pairings_before);
      continue;
    }
    ASSERT_TRUE(after.contains(c.hello.computer_id));
    const auto& entry = after.at(c.hello.computer_id);
    EXPECT_EQ(entry.name, c.hello.computer_name);
    EXPECT_EQ(entry.device_token, c.token);
    EXPECT_EQ(entry.connection_id, "conn-1");
    EXPECT_EQ(after.size(), before.size() + (before.contains(c.hello.computer_id) ? 0 : 1));
    EXPECT_EQ(inbound_computer_for_token(fresh.runtime, c.token), c.hello.computer_id);
  }
}

TEST_F(InboundRegistration, ANameIsKeptAsSentAndALaterHelloReplacesTheEntry) {
  ASSERT_TRUE(hello(hello_from("pc", "  Study  ")));
  EXPECT_EQ(inbound().at("pc").name, "  Study  ");
  ASSERT_TRUE(hello(hello_from("pc", "Office", screen_topology(2560, 1440)), "token-a", "conn-2"));
  const auto entry = inbound().at("pc");
  EXPECT_EQ(entry.name, "Office");
  EXPECT_EQ(entry.connection_id, "conn-2");
  EXPECT_EQ(entry.topology, screen_topology(2560, 1440));
  EXPECT_EQ(inbound().size(), 1u);
}

TEST_F(InboundRegistration, TwoDesktopsPairedBothWaysKeepTheirLink) {
  // This desktop keeps a saved link and a session to "peer"; "peer" connects back with the token
  // this desktop gave it, from the address stored with the link.
  save_links({saved_link("peer", "fd00::20")});
  add_session("peer");
  ASSERT_TRUE(hello(hello_from("peer"), "token-from-peer", "conn-1", "fd00:0::20"));
  EXPECT_EQ(inbound_computer_for_token(runtime, "token-from-peer"), "peer");
  // Its own reconnect is taken over too.
  ASSERT_TRUE(hello(hello_from("peer"), "token-from-peer", "conn-2", "fd00::20"));
  EXPECT_EQ(inbound().at("peer").connection_id, "conn-2");
}

TEST_F(InboundRegistration, AReconnectBeforeTheOldEndIsNoticedKeepsTheNewEntry) {
  ASSERT_TRUE(hello(hello_from("pc"), "token-a", "old"));
  ASSERT_TRUE(hello(hello_from("pc"), "token-a", "new"));
  ASSERT_TRUE(handle_inbound_disconnect(runtime, "token-a", "old"));
  EXPECT_EQ(inbound_computer_for_token(runtime, "token-a"), "pc");
  ASSERT_TRUE(handle_inbound_disconnect(runtime, "token-a", "new"));
  EXPECT_EQ(inbound_computer_for_token(runtime, "token-a"), std::nullopt);
  // The pairing still speaks for "pc" only.
  EXPECT_EQ(registration_verdict(hello(hello_from("laptop"), "token-a", "third")), kInvalidLinkedComputer);
  EXPECT_TRUE(hello(hello_from("pc"), "token-a", "third"));
}

TEST_F(InboundRegistration, PlacesANewComputerSavesAndSharesTheArrangement) {
  const DisplayTopology local = read_display_topology();
  auto queue = add_session("neighbour");
  ASSERT_TRUE(hello(hello_from("pc", "Study", local)));
  // Same size as this desktop: 1 by 1, at the first free spot (right of this computer).
  const Placements expected = {ComputerPlacement{"pc", "Study", 1, 0, 1, 1, true}};
  EXPECT_EQ(layout(), expected);
  EXPECT_EQ(*parse_computer_layout_text(korvanet::testing::read_text(dir / kComputerLayoutFile)),
            ComputerLayout{expected});
  const auto layouts = take_sent("computer.layout");
  ASSERT_EQ(layouts.size(), 1u);  // to the new computer itself
  EXPECT_EQ(layouts[0].at("targetToken"), "token-a");
  EXPECT_EQ(layouts[0].at("computerId"), kOwnDesktopId);
  EXPECT_EQ(layouts[0].at("computerName"), "Studio");
  EXPECT_EQ(layouts[0].at("layout"), computer_layout_to_value(ComputerLayout{expected}));
  bool session_got_layout = false;
  for (const auto& m : drain_queue(*queue))
    session_got_layout = session_got_layout || m.at("type") == "computer.layout";
  EXPECT_TRUE(session_got_layout);
}

TEST_F(InboundRegistration, SizeRatiosOutsideTheBoundsMakeBothSidesOne) {
  const DisplayTopology local = read_display_topology();
  const struct {
    double width_ratio, height_ratio;
    double placed_width, placed_height;
  } cases[] = {
      {2, 0.5, 2, 0.5},
      {0.04, 2, 1, 1},
      {1.5, 17, 1, 1},
  };
  for (const auto& c : cases) {
    link_fixture::LinkRuntimeFixture fresh;
    const auto topology = screen_topology(local.width * c.width_ratio, local.height * c.height_ratio);
    ASSERT_TRUE(register_inbound_computer(fresh.runtime, hello_from("pc", "Study", topology), "t", "c", ""));
    const auto placements = fresh.layout();
    ASSERT_EQ(placements.size(), 1u);
    EXPECT_DOUBLE_EQ(placements[0].width, c.placed_width) << c.width_ratio;
    EXPECT_DOUBLE_EQ(placements[0].height, c.placed_height) << c.height_ratio;
  }
}

TEST_F(InboundRegistration, TheHellosArrangementGivesThePlace) {
  // In the new computer's frame this desktop is on its right, so the new computer goes left.
  auto h = hello_from("pc");
  h.shared_layout = ComputerLayout{{placed(kOwnDesktopId, 1, 0)}};
  ASSERT_TRUE(hello(h));
  const Placements expected = {ComputerPlacement{"pc", "Study", -1, 0, 1, 1, true}};
  EXPECT_EQ(layout(), expected);
}

TEST_F(InboundRegistration, AComputerAlreadyPlacedChangesNoFileButIsShared) {
  set_layout({placed("pc", 0, 1, false)});
  const auto file = dir / kComputerLayoutFile;
  std::filesystem::remove(file);
  ASSERT_TRUE(hello(hello_from("pc")));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(take_sent("computer.layout").size(), 1u);
}

TEST(InboundRegistrationStore, ALayoutLoadErrorIsTheAnswerYetTheComputerStaysRegistered) {
  link_fixture::LinkRuntimeFixture fixture(std::string("{not json"));
  const auto result = register_inbound_computer(fixture.runtime, hello_from("pc"), "token-a", "conn-1", "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind(kLayoutUnreadablePrefix, 0), 0u) << result.error();
  EXPECT_EQ(inbound_computer_for_token(fixture.runtime, "token-a"), "pc");
  EXPECT_EQ(korvanet::testing::read_text(fixture.dir / kComputerLayoutFile), "{not json");
  EXPECT_TRUE(fixture.take_sent("computer.layout").empty());
}

TEST_F(InboundRegistration, AdmissionWritesNothingAndALatePlacementOfAnEndedLinkDoesNothing) {
  const auto h = hello_from("pc");
  ASSERT_TRUE(admit_inbound_computer(runtime, h, "token-a", "conn-1", ""));
  EXPECT_FALSE(std::filesystem::exists(dir / kComputerLayoutFile));
  // The session ended (or a reset emptied the map) before the placement ran.
  ASSERT_TRUE(handle_inbound_disconnect(runtime, "token-a", "conn-1"));
  take_sent();
  ASSERT_TRUE(place_inbound_computer(runtime, h, "token-a", "conn-1"));
  EXPECT_TRUE(layout().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / kComputerLayoutFile));
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(inbound_computer_for_token(runtime, "token-a"), std::nullopt);
}

TEST_F(InboundRegistration, ThePoisonedMapRefusesAndTheLookupFindsNothing) {
  ASSERT_TRUE(hello(hello_from("pc")));
  try {
    auto guard = runtime.inbound->lock_or_fatal();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(registration_verdict(hello(hello_from("pc"))), kInboundLockPoisoned);
  EXPECT_EQ(inbound_computer_for_token(runtime, "token-a"), std::nullopt);
  EXPECT_EQ(registration_verdict(handle_inbound_disconnect(runtime, "token-a", "conn-1")),
            "computer inbound lock poisoned");
}

TEST_F(InboundRegistration, TopologyUpdatesAndEnabledPlacements) {
  ASSERT_TRUE(hello(hello_from("pc")));
  take_sent();
  ASSERT_TRUE(update_inbound_topology(runtime, "token-a", screen_topology()));  // unchanged
  EXPECT_TRUE(take_sent("computer.peers").empty());
  ASSERT_TRUE(update_inbound_topology(runtime, "token-a", DisplayTopology{}));  // invalid: ignored
  EXPECT_EQ(inbound().at("pc").topology, screen_topology());
  ASSERT_TRUE(update_inbound_topology(runtime, "token-a", screen_topology(2560, 1440)));
  EXPECT_EQ(inbound().at("pc").topology, screen_topology(2560, 1440));
  ASSERT_TRUE(update_inbound_topology(runtime, "nobody", screen_topology(800, 600)));

  set_layout({placed("on", 1, 0, true), placed("off", -1, 0, false)});
  EXPECT_TRUE(layout_enables_computer(runtime, "on"));
  EXPECT_FALSE(layout_enables_computer(runtime, "off"));
  EXPECT_FALSE(layout_enables_computer(runtime, "pc"));
}

TEST(InboundHelloReading, NeedsTextIdentityAndReadableDisplays) {
  const auto topology = serialize_display_topology(screen_topology());
  using nlohmann::json;
  EXPECT_TRUE(read_inbound_hello({{"computerId", "a"}, {"computerName", "A"}, {"topology", topology}}));
  EXPECT_FALSE(read_inbound_hello({{"computerId", 5}, {"computerName", "A"}, {"topology", topology}}));
  EXPECT_FALSE(read_inbound_hello({{"computerId", "a"}, {"topology", topology}}));
  EXPECT_FALSE(read_inbound_hello({{"computerId", "a"}, {"computerName", "A"}, {"topology", "wide"}}));
  const auto with_bad_layout =
      read_inbound_hello({{"computerId", "a"}, {"computerName", "A"}, {"topology", topology}, {"layout", 3}});
  ASSERT_TRUE(with_bad_layout);
  EXPECT_FALSE(with_bad_layout->shared_layout);
}

}  // namespace
}  // namespace korvanet::computers
