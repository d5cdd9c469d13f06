// The peer exchange: which received entries become routes, the tie-break between neighbours, the
// lost targets, and the list each neighbour hears (split horizon, hops limits, names).
#include <gtest/gtest.h>

#include "computers/links/link_runtime.hpp"
#include "computers/links/peers.hpp"
#include "runtime_fixtures.hpp"

namespace korvanet::computers::peers_tests {
namespace {

using namespace runtime_fixtures;
using nlohmann::json;

constexpr const char* kOwnId = "this-desktop-0000000000";

json topology_value(double width = 1280, double height = 1024) {
  return display_topology_to_value(topology_of(width, height));
}

json entry(const std::string& id, json hops = 1) {
  json e = {{"id", id}, {"name", "Name " + id}, {"topology", topology_value()}};
  if (!hops.is_null()) e["hops"] = hops;
  return e;
}

json peers_of(std::vector<json> entries) { return {{"type", "computer.peers"}, {"peers", std::move(entries)}}; }

std::map<std::string, ComputerRoute> routes_of(const ComputerLinkRuntime& runtime) {
  const auto map = **runtime.relay->lock();
  return {map.begin(), map.end()};
}

std::vector<std::string> route_ids(const ComputerLinkRuntime& runtime) {
  std::vector<std::string> ids;
  for (const auto& [id, route] : routes_of(runtime)) ids.push_back(id);
  return ids;
}

// This desktop with its neighbour "A" (a connected session whose displays have arrived).
struct PeerRuntime {
  ComputerLinkRuntime runtime = empty_runtime(kOwnId);
  PeerRuntime() { add_session(runtime, "A", fake_session(true, topology_of(1920, 1080))); }
  std::vector<json> sent_to(const std::string& id) { return drain_json(*session_of(runtime, id).sender); }
};

TEST(ApplyPeerTopologies, OnlyTheFirstFiveElementsCount) {
  struct Case {
    const char* name;
    std::vector<json> entries;
    std::vector<std::string> routed;
  };
  const std::vector<Case> cases = {
      {"seven valid entries",
       {entry("p1"), entry("p2"), entry("p3"), entry("p4"), entry("p5"), entry("p6"), entry("p7")},
       {"p1", "p2", "p3", "p4", "p5"}},
      {"an invalid first entry still counts",
       {entry("p1", 0), entry("p2"), entry("p3"), entry("p4"), entry("p5"), entry("p6")},
       {"p2", "p3", "p4", "p5"}},
      {"elements that are not objects count too",
       {json(1), json("p"), entry("p3"), entry("p4"), entry("p5"), entry("p6")},
       {"p3", "p4", "p5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRuntime peers;
    apply_peer_topologies(peers.runtime, "A", peers_of(c.entries));
    EXPECT_EQ(route_ids(peers.runtime), c.routed);
  }
}

TEST(ApplyPeerTopologies, EachElementIsCheckedBeforeItBecomesARoute) {
  const std::string id121(121, 'i'), id129(129, 'i');
  struct Case {
    const char* name;
    json element;                             // parsed from text where the JSON number kind matters
    std::optional<std::uint8_t> stored_hops;  // none: rejected
    std::string stored_name = {};
  };
  const auto parsed = [](const std::string& text) { return json::parse(text); };
  const std::string topo = topology_value().dump();
  const std::vector<Case> cases = {
      {"hops 1", parsed(R"({"id":"x","name":"X","hops":1,"topology":)" + topo + "}"), 2, "X"},
      {"hops 4", parsed(R"({"id":"x","name":"X","hops":4,"topology":)" + topo + "}"), 5, "X"},
      {"hops 0", parsed(R"({"id":"x","name":"X","hops":0,"topology":)" + topo + "}"), std::nullopt},
      {"hops 5", parsed(R"({"id":"x","name":"X","hops":5,"topology":)" + topo + "}"), std::nullopt},
      {"hops absent", parsed(R"({"id":"x","name":"X","topology":)" + topo + "}"), 2, "X"},
      {"hops negative", parsed(R"({"id":"x","name":"X","hops":-3,"topology":)" + topo + "}"), 2, "X"},
      {"hops fractional", parsed(R"({"id":"x","name":"X","hops":2.5,"topology":)" + topo + "}"), 2, "X"},
      {"hops a string", parsed(R"({"id":"x","name":"X","hops":"3","topology":)" + topo + "}"), 2, "X"},
      {"no name: the id", parsed(R"({"id":"x","topology":)" + topo + "}"), 2, "x"},
      {"a name that is not a text: the id", parsed(R"({"id":"x","name":5,"topology":)" + topo + "}"), 2, "x"},
      {"an empty name", parsed(R"({"id":"x","name":"","topology":)" + topo + "}"), std::nullopt},
      {"a name of 121 bytes", json{{"id", "x"}, {"name", id121}, {"topology", topology_value()}}, std::nullopt},
      {"a name of 120 bytes", json{{"id", "x"}, {"name", std::string(120, 'n')}, {"topology", topology_value()}}, 2,
       std::string(120, 'n')},
      {"an id of 121 bytes without a name", json{{"id", id121}, {"topology", topology_value()}}, std::nullopt},
      {"an id of 129 bytes", json{{"id", id129}, {"name", "X"}, {"topology", topology_value()}}, std::nullopt},
      {"an empty id", json{{"id", ""}, {"name", "X"}, {"topology", topology_value()}}, std::nullopt},
      {"an id that is not a text", json{{"id", 7}, {"name", "X"}, {"topology", topology_value()}}, std::nullopt},
      {"this desktop", json{{"id", kOwnId}, {"name", "X"}, {"topology", topology_value()}}, std::nullopt},
      {"the sender", json{{"id", "A"}, {"name", "X"}, {"topology", topology_value()}}, std::nullopt},
      {"an inbound computer", json{{"id", "in"}, {"name", "X"}, {"topology", topology_value()}}, std::nullopt},
      {"a connected session", json{{"id", "up"}, {"name", "X"}, {"topology", topology_value()}}, std::nullopt},
      {"a disconnected session's computer", json{{"id", "down"}, {"name", "X"}, {"topology", topology_value()}}, 2,
       "X"},
      {"no topology", json{{"id", "x"}, {"name", "X"}}, std::nullopt},
      {"an unreadable topology", json{{"id", "x"}, {"name", "X"}, {"topology", "wide"}}, std::nullopt},
      {"an invalid topology", json{{"id", "x"}, {"name", "X"}, {"topology", topology_value(0, 1024)}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRuntime peers;
    add_inbound(peers.runtime, "in", "tok-in");
    add_session(peers.runtime, "up", fake_session(true));
    add_session(peers.runtime, "down", fake_session(false));
    apply_peer_topologies(peers.runtime, "A", peers_of({c.element}));
    const auto routes = routes_of(peers.runtime);
    if (!c.stored_hops) {
      EXPECT_TRUE(routes.empty());
      continue;
    }
    ASSERT_EQ(routes.size(), 1u);
    const auto& route = routes.begin()->second;
    EXPECT_EQ(route.via, "A");
    EXPECT_EQ(route.hops, *c.stored_hops);
    EXPECT_EQ(route.name, c.stored_name);
    EXPECT_EQ(route.topology, topology_of(1280, 1024));
  }
}

TEST(ApplyPeerTopologies, TheSecondOfTwoEntriesWithOneIdWins) {
  PeerRuntime peers;
  auto second = entry("x", 3);
  second["name"] = "Second";
  apply_peer_topologies(peers.runtime, "A", peers_of({entry("x", 1), second}));
  const auto routes = routes_of(peers.runtime);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes.at("x").name, "Second");
  EXPECT_EQ(routes.at("x").hops, 4);
}

TEST(ApplyPeerTopologies, FewerHopsThenTheSmallerNeighbourIdWins) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, unsigned>> lists;  // neighbour and advertised hops, in arrival order
    std::string via;
    std::uint8_t hops;
  };
  const Case cases[] = {
      {"equal hops, smaller id first", {{"A", 1}, {"B", 1}}, "A", 2},
      {"equal hops, smaller id second", {{"B", 1}, {"A", 1}}, "A", 2},
      {"fewer hops from the larger id", {{"A", 2}, {"B", 1}}, "B", 2},
      {"more hops from the smaller id", {{"B", 1}, {"A", 2}}, "B", 2},
      {"a prefix sorts first", {{"AB", 1}, {"A", 1}}, "A", 2},
      {"bytes compare unsigned", {{"\xc3\xa9", 1}, {"z", 1}}, "z", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRuntime peers;
    for (const auto& [neighbour, hops] : c.lists) add_session(peers.runtime, neighbour, fake_session(true));
    for (const auto& [neighbour, hops] : c.lists)
      apply_peer_topologies(peers.runtime, neighbour, peers_of({entry("x", hops)}));
    const auto routes = routes_of(peers.runtime);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes.at("x").via, c.via);
    EXPECT_EQ(routes.at("x").hops, c.hops);
  }
}

TEST(ApplyPeerTopologies, AListWithoutPeersDropsTheSendersRoutesAndReleasesTheirControl) {
  for (const json& message : {json{{"type", "computer.peers"}}, json{{"type", "computer.peers"}, {"peers", "x"}}}) {
    SCOPED_TRACE(message.dump());
    PeerRuntime peers;
    add_session(peers.runtime, "B", fake_session(true, topology_of(800, 600)));
    apply_peer_topologies(peers.runtime, "A", peers_of({entry("x"), entry("y")}));
    apply_peer_topologies(peers.runtime, "B", peers_of({entry("z")}));
    (*peers.runtime.control->lock())->controller = ComputerController{"A", "x", "remote:x", {}};
    peers.sent_to("A");
    peers.sent_to("B");

    apply_peer_topologies(peers.runtime, "A", message);
    EXPECT_EQ(route_ids(peers.runtime), (std::vector<std::string>{"z"}));
    EXPECT_FALSE((*peers.runtime.control->lock())->controller.has_value());
    // The map changed, so both neighbours hear the new list.
    const auto to_a = peers.sent_to("A");
    ASSERT_EQ(to_a.size(), 1u);
    EXPECT_EQ(to_a[0]["peers"].size(), 2u);  // B and z
    EXPECT_EQ(peers.sent_to("B").size(), 1u);

    apply_peer_topologies(peers.runtime, "A", message);
    EXPECT_TRUE(peers.sent_to("A").empty());
    EXPECT_TRUE(peers.sent_to("B").empty());
  }
}

TEST(ApplyPeerTopologies, AnUnchangedListSendsNothingAndAMovedTargetKeepsItsControl) {
  PeerRuntime peers;
  add_session(peers.runtime, "B", fake_session(true, topology_of(800, 600)));
  apply_peer_topologies(peers.runtime, "B", peers_of({entry("x", 2)}));
  EXPECT_EQ(peers.sent_to("A").size(), 1u);
  apply_peer_topologies(peers.runtime, "B", peers_of({entry("x", 2)}));
  EXPECT_TRUE(peers.sent_to("A").empty());

  // x moves to A, which is nearer: it loses nothing.
  (*peers.runtime.control->lock())->controller = ComputerController{"B", "x", "remote:x", {}};
  apply_peer_topologies(peers.runtime, "A", peers_of({entry("x", 1)}));
  EXPECT_EQ(routes_of(peers.runtime).at("x").via, "A");
  apply_peer_topologies(peers.runtime, "B", peers_of({}));
  EXPECT_TRUE((*peers.runtime.control->lock())->controller.has_value());
}

TEST(ApplyPeerTopologies, NoRouteForAComputerThisDesktopKnowsAnotherWay) {
  PeerRuntime peers;
  const std::string fp(64, 'a');
  (*peers.runtime.links.links->lock())->assign({{"saved", "Saved", "10.0.0.1", fp, std::string(32, 't')}});
  // Registered inbound under another pairing in this run, disconnected now.
  (*peers.runtime.inbound_pairings->lock())->insert_or_assign("tok-z", "paired-z");
  add_inbound(peers.runtime, "in", "tok-in");
  add_session(peers.runtime, "out", fake_session(true));
  apply_peer_topologies(peers.runtime, "A",
                        peers_of({entry("saved"), entry("paired-z"), entry("in"), entry("out"), entry(kOwnId)}));
  EXPECT_TRUE(route_ids(peers.runtime).empty());
  apply_peer_topologies(peers.runtime, "A", peers_of({entry("fresh")}));
  EXPECT_EQ(route_ids(peers.runtime), std::vector<std::string>{"fresh"});
}

TEST(ApplyPeerTopologies, NoRouteForAPlacedComputerWhileAPairingOfTheStartHasNotRegistered) {
  struct Case {
    const char* name;
    std::vector<std::string> start_pairings;
    std::map<std::string, std::string> registered;  // this run's inbound pairings: token to id
    std::vector<std::string> routed;
  };
  const std::vector<Case> cases = {
      {"one pairing not registered yet", {"tok-y"}, {}, {"fresh"}},
      {"one of two registered", {"tok-y", "tok-w"}, {{"tok-w", "w"}}, {"fresh"}},
      // Each pairing has told its id, so a placed computer none of them holds is relayed as ever.
      {"every pairing registered", {"tok-y"}, {{"tok-y", "y"}}, {"evil-y", "fresh", "old-q"}},
      {"the pairing registered as one of the placed", {"tok-y"}, {{"tok-y", "evil-y"}}, {"fresh", "old-q"}},
      {"no pairing at the start", {}, {}, {"evil-y", "fresh", "old-q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRuntime peers;
    **peers.runtime.layout.layout->lock() =
        Placements{{"evil-y", "Evil", 1, 0, 1, 1, true}, {"old-q", "Old", -1, 0, 1, 1, false}};
    **peers.runtime.start_pairings->lock() = {c.start_pairings.begin(), c.start_pairings.end()};
    **peers.runtime.inbound_pairings->lock() = {c.registered.begin(), c.registered.end()};
    apply_peer_topologies(peers.runtime, "A", peers_of({entry("evil-y"), entry("old-q"), entry("fresh")}));
    EXPECT_EQ(route_ids(peers.runtime), c.routed);
  }
}

TEST(BroadcastComputerPeers, ARouteEndsWhenItsTargetConnectsDirectly) {
  PeerRuntime peers;
  apply_peer_topologies(peers.runtime, "A", peers_of({entry("x"), entry("y")}));
  ASSERT_EQ(route_ids(peers.runtime), (std::vector<std::string>{"x", "y"}));
  (*peers.runtime.control->lock())->controller = ComputerController{"A", "x", "remote:x", {}};
  add_inbound(peers.runtime, "x", "tok-x");
  broadcast_computer_peers(peers.runtime);
  EXPECT_EQ(route_ids(peers.runtime), std::vector<std::string>{"y"});
  // Control that A held as x's relay ends with the route.
  EXPECT_FALSE((*peers.runtime.control->lock())->controller.has_value());
}

TEST(ApplyPeerTopologies, PoisonedMapsEndIt) {
  for (const char* which : {"inbound", "sessions", "relay"}) {
    SCOPED_TRACE(which);
    PeerRuntime peers;
    const std::string_view w = which;
    if (w == "inbound") poison(*peers.runtime.inbound);
    if (w == "sessions") poison(*peers.runtime.sessions);
    if (w == "relay") poison(*peers.runtime.relay);
    apply_peer_topologies(peers.runtime, "A", peers_of({entry("x")}));  // nothing thrown
    if (w != "relay") {
      EXPECT_TRUE(routes_of(peers.runtime).empty());
    }
  }
}

TEST(BroadcastComputerPeers, EachNeighbourHearsTheOthersButNotItselfNorWhatItAdvertised) {
  ComputerLinkRuntime runtime = empty_runtime();
  server::DeviceBroadcast broadcast;
  ASSERT_TRUE(set_computer_broadcaster(runtime, broadcast));
  auto device_in = broadcast.subscribe_device("tok-in");
  auto device_both = broadcast.subscribe_device("tok-both");
  (*runtime.links.links->lock())->push_back({"S", "Stored S", "10.0.0.9", std::string(64, 'a'), std::string(32, 't')});
  add_inbound(runtime, "in", "tok-in", topology_of(100, 10), "Inbound");
  add_inbound(runtime, "both", "tok-both", topology_of(110, 10), "Both inbound");
  add_session(runtime, "both", fake_session(true, topology_of(999, 10)));
  add_session(runtime, "S", fake_session(true, topology_of(200, 10)));
  add_session(runtime, "U", fake_session(true, topology_of(210, 10)));
  add_session(runtime, "waiting", fake_session(true));  // no displays yet
  add_session(runtime, "off", fake_session(false, topology_of(220, 10)));
  add_route(runtime, "r2", "S", 2, topology_of(300, 10));
  add_route(runtime, "r4", "in", 4, topology_of(310, 10));
  add_route(runtime, "r5", "S", 5, topology_of(320, 10));  // used, never advertised
  add_route(runtime, "U", "S", 3, topology_of(330, 10));   // a neighbour now: left out
  broadcast_computer_peers(runtime);

  const auto listed = [](const json& message) {
    std::vector<std::string> ids;
    for (const auto& e : message.at("peers")) ids.push_back(e.at("id").get<std::string>());
    return ids;
  };
  const auto only = [](std::vector<json> messages) {
    EXPECT_EQ(messages.size(), 1u);
    return messages.empty() ? json{{"peers", json::array()}} : messages[0];
  };
  const auto to_s = only(drain_json(*session_of(runtime, "S").sender));
  EXPECT_EQ(to_s.at("type"), "computer.peers");
  EXPECT_EQ(listed(to_s), (std::vector<std::string>{"U", "both", "in", "r4"}));
  const auto to_u = only(drain_json(*session_of(runtime, "U").sender));
  EXPECT_EQ(listed(to_u), (std::vector<std::string>{"S", "both", "in", "r2", "r4"}));
  const auto to_both = only(drain_json(*session_of(runtime, "both").sender));
  EXPECT_EQ(listed(to_both), (std::vector<std::string>{"S", "U", "in", "r2", "r4"}));
  EXPECT_TRUE(drain(*session_of(runtime, "waiting").sender).empty());
  EXPECT_TRUE(drain(*session_of(runtime, "off").sender).empty());

  // Entries: names from the inbound entry, the stored link or the id; hops as stored.
  std::map<std::string, json> entries;
  for (const auto& e : to_u.at("peers")) entries[e.at("id").get<std::string>()] = e;
  EXPECT_EQ(entries.at("S"), (json{{"id", "S"},
                                   {"name", "Stored S"},
                                   {"hops", 1},
                                   {"topology", display_topology_to_value(topology_of(200, 10))}}));
  EXPECT_EQ(entries.at("both").at("name"), "Both inbound");
  EXPECT_EQ(entries.at("both").at("topology"), display_topology_to_value(topology_of(110, 10)));
  EXPECT_EQ(entries.at("r4").at("hops"), 4);
  EXPECT_EQ(entries.at("r2").at("hops"), 2);
  EXPECT_EQ(entries.at("r2").at("name"), "Name r2");
  EXPECT_TRUE(drain(*session_of(runtime, "S").sender).empty());

  const auto from_device = [](server::DeviceReceiver& device) {
    auto got = device.try_recv();
    EXPECT_TRUE(got.has_value());
    return got.has_value() ? json::parse(got.value->text) : json{{"peers", json::array()}};
  };
  const auto to_in = from_device(device_in);
  EXPECT_EQ(to_in.at("targetToken"), "tok-in");
  EXPECT_EQ(listed(to_in), (std::vector<std::string>{"S", "U", "both", "r2"}));
  const auto to_both_inbound = from_device(device_both);
  EXPECT_EQ(listed(to_both_inbound), (std::vector<std::string>{"S", "U", "in", "r2", "r4"}));
}

TEST(BroadcastComputerPeers, ASessionWithoutAStoredLinkIsNamedByItsIdAndAnEmptyListStillGoesOut) {
  const auto runtime = empty_runtime();
  add_session(runtime, "lonely", fake_session(true, topology_of(640, 480)));
  broadcast_computer_peers(runtime);
  EXPECT_EQ(drain(*session_of(runtime, "lonely").sender),
            (std::vector<std::string>{R"({"peers":[],"type":"computer.peers"})"}));
  add_session(runtime, "other", fake_session(true, topology_of(640, 480)));
  broadcast_computer_peers(runtime);
  const auto to_lonely = drain_json(*session_of(runtime, "lonely").sender);
  ASSERT_EQ(to_lonely.size(), 1u);
  EXPECT_EQ(to_lonely[0]["peers"][0]["name"], "other");
}

}  // namespace
}  // namespace korvanet::computers::peers_tests
