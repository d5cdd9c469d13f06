// Reachability, route sources, event routing over the three ways, the forwarding of a received
// "computer.route", the connection descriptions and the topology collection.
#include <gtest/gtest.h>

#include "bridge/command_bridge.hpp"
#include "computers/links/connection_status.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/relay.hpp"
#include "runtime_fixtures.hpp"

namespace korvanet::computers::relay_tests {
namespace {

using namespace runtime_fixtures;
using nlohmann::json;

const json kPointer = {{"type", "computer.pointer"}, {"computerId", "me"}, {"x", 0.5}, {"y", 0.25}};

// A runtime with a device broadcast, and a device session listening for each token asked for.
struct RoutedRuntime {
  ComputerLinkRuntime runtime = empty_runtime();
  server::DeviceBroadcast broadcast;
  RoutedRuntime() { EXPECT_TRUE(set_computer_broadcaster(runtime, broadcast)); }
};

std::vector<std::string> received_texts(server::DeviceReceiver& device) {
  std::vector<std::string> texts;
  for (auto got = device.try_recv(); got.has_value(); got = device.try_recv()) texts.push_back(got.value->text);
  return texts;
}

TEST(RouteComputerEvent, TakesTheFirstWayThatKnowsTheTarget) {
  const std::string bare = kPointer.dump();
  const std::string bare_for_token =
      R"({"computerId":"me","targetToken":"tok-t","type":"computer.pointer","x":0.5,"y":0.25})";
  const std::string envelope = R"({"event":)" + bare + R"(,"targetId":"t","type":"computer.route"})";
  const std::string envelope_for_token =
      R"({"event":)" + bare + R"(,"targetId":"t","targetToken":"tok-n","type":"computer.route"})";
  struct Case {
    const char* name;
    std::function<void(const ComputerLinkRuntime&)> arrange;
    bool listening = true;  // device sessions of "tok-t" and "tok-n" listen
    bool expected;
    std::vector<std::string> on_t_queue, on_n_queue, to_t_device, to_n_device;
  };
  const std::vector<Case> cases = {
      {"an inbound target gets the bare event",
       [](const auto& r) {
         add_inbound(r, "t", "tok-t");
         add_session(r, "t", fake_session(true));
       },
       true,
       true,
       {},
       {},
       {bare_for_token},
       {}},
      {"an inbound target without a listening session",
       [](const auto& r) { add_inbound(r, "t", "tok-t"); },
       false,
       false,
       {},
       {},
       {},
       {}},
      {"a connected session gets the bare text",
       [](const auto& r) { add_session(r, "t", fake_session(true)); },
       true,
       true,
       {bare},
       {},
       {},
       {}},
      {"a disconnected session falls to the route via a connected neighbour",
       [](const auto& r) {
         add_session(r, "t", fake_session(false));
         add_session(r, "n", fake_session(true));
         add_route(r, "t", "n");
       },
       true,
       true,
       {},
       {envelope},
       {},
       {}},
      {"a route via an inbound neighbour",
       [](const auto& r) {
         add_inbound(r, "n", "tok-n");
         add_route(r, "t", "n");
       },
       true,
       true,
       {},
       {},
       {},
       {envelope_for_token}},
      {"a route via a neighbour that delivers nothing",
       [](const auto& r) {
         add_session(r, "n", fake_session(false));
         add_route(r, "t", "n");
       },
       true,
       false,
       {},
       {},
       {},
       {}},
      {"no way at all", [](const auto&) {}, true, false, {}, {}, {}, {}},
      {"a disconnected session and no route",
       [](const auto& r) { add_session(r, "t", fake_session(false)); },
       true,
       false,
       {},
       {},
       {},
       {}},
      {"a poisoned inbound map ends the search",
       [](const auto& r) {
         add_session(r, "t", fake_session(true));
         poison(*r.inbound);
       },
       true,
       false,
       {},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedRuntime routed;
    const auto& runtime = routed.runtime;
    std::optional<server::DeviceReceiver> t_device, n_device;
    if (c.listening) {
      t_device.emplace(routed.broadcast.subscribe_device("tok-t"));
      n_device.emplace(routed.broadcast.subscribe_device("tok-n"));
    }
    c.arrange(runtime);
    EXPECT_EQ(route_computer_event(runtime, "t", kPointer), c.expected);
    const auto queue_of = [&](const std::string& id) -> std::vector<std::string> {
      auto sessions = runtime.sessions->lock();
      if (!sessions) return {};
      auto it = (*sessions)->find(id);
      return it == (*sessions)->end() ? std::vector<std::string>{} : drain(*it->second.sender);
    };
    EXPECT_EQ(queue_of("t"), c.on_t_queue);
    EXPECT_EQ(queue_of("n"), c.on_n_queue);
    if (t_device) {
      EXPECT_EQ(received_texts(*t_device), c.to_t_device);
    }
    if (n_device) {
      EXPECT_EQ(received_texts(*n_device), c.to_n_device);
    }
  }
}

TEST(RouteComputerEvent, AFullOrClosedQueueDropsTheEvent) {
  const auto runtime = empty_runtime();
  add_session(runtime, "t", fake_session(true, std::nullopt, 2));
  auto queue = session_of(runtime, "t").sender;
  EXPECT_TRUE(route_computer_event(runtime, "t", kPointer));
  EXPECT_TRUE(route_computer_event(runtime, "t", kPointer));
  EXPECT_FALSE(route_computer_event(runtime, "t", kPointer));
  EXPECT_EQ(queue->size(), 2u);
  queue->close();
  EXPECT_FALSE(route_computer_event(runtime, "t", kPointer));
}

TEST(ComputerReachability, ARelayedComputerIsReachableOnlyThroughADeliveringNeighbour) {
  const auto runtime = empty_runtime();
  add_inbound(runtime, "in", "tok-in");
  add_session(runtime, "up", fake_session(true));
  add_session(runtime, "down", fake_session(false));
  add_route(runtime, "via-in", "in");
  add_route(runtime, "via-up", "up");
  add_route(runtime, "via-down", "down");
  add_route(runtime, "via-gone", "gone");
  add_route(runtime, "via-relayed", "via-in");  // no second level
  struct Case {
    const char* id;
    bool reachable;
  };
  const Case cases[] = {{"in", true},        {"up", true},           {"down", false},
                        {"via-in", true},    {"via-up", true},       {"via-down", false},
                        {"via-gone", false}, {"via-relayed", false}, {"unknown", false}};
  for (const auto& c : cases) EXPECT_EQ(is_computer_reachable(runtime, c.id), c.reachable) << c.id;
  auto map = computer_reachability(runtime);
  ASSERT_TRUE(map.has_value()) << map.error();
  std::unordered_map<std::string, bool> expected;
  for (const auto& c : cases) {
    if (std::string_view(c.id) != "unknown") expected[c.id] = c.reachable;
  }
  EXPECT_EQ(*map, expected);

  // A computer both connected by a disconnected session and inbound is reachable.
  add_inbound(runtime, "down", "tok-down");
  EXPECT_TRUE((*computer_reachability(runtime))["down"]);

  poison(*runtime.relay);
  EXPECT_EQ(computer_reachability(runtime).error(), "computer relay lock poisoned");
}

TEST(ComputerReachability, APoisonedMapEndsTheLookUp) {
  for (const bool inbound_poisoned : {true, false}) {
    SCOPED_TRACE(inbound_poisoned ? "inbound" : "sessions");
    const auto runtime = empty_runtime();
    add_session(runtime, "up", fake_session(true));
    add_inbound(runtime, "in", "tok-in");
    add_route(runtime, "x", "up");
    if (inbound_poisoned) {
      poison(*runtime.inbound);
    } else {
      poison(*runtime.sessions);
    }
    EXPECT_EQ(is_computer_reachable(runtime, "in"), !inbound_poisoned);
    EXPECT_FALSE(is_computer_reachable(runtime, "up"));
    EXPECT_FALSE(is_computer_reachable(runtime, "x"));
    EXPECT_FALSE(is_plausible_route_source(runtime, "x", "up"));
  }
}

TEST(IsPlausibleRouteSource, TheNeighbourItselfOrAComputerRoutedThroughIt) {
  const auto runtime = empty_runtime();
  add_session(runtime, "down", fake_session(false));
  add_inbound(runtime, "in", "tok-in");
  add_route(runtime, "x", "down");
  add_route(runtime, "y", "in");
  struct Case {
    const char* source;
    const char* neighbour;
    bool plausible;
  };
  const Case cases[] = {
      {"down", "down", true},  // a disconnected session's peer still qualifies
      {"x", "down", true},    {"y", "in", true},           {"in", "in", true}, {"x", "in", false},
      {"y", "down", false},   {"stranger", "down", false}, {"x", "x", false},  // a relayed computer is no neighbour
      {"z", "z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plausible_route_source(runtime, c.source, c.neighbour), c.plausible)
        << c.source << " via " << c.neighbour;
  }
}

TEST(IsPlausibleRouteSource, NoNeighbourSpeaksForAComputerConnectedDirectly) {
  const auto runtime = empty_runtime();
  add_inbound(runtime, "w", "tok-w");
  add_session(runtime, "direct-out", fake_session(true));
  add_inbound(runtime, "direct-in", "tok-in");
  add_session(runtime, "down", fake_session(false));
  // Routes learnt before these computers connected directly.
  for (const char* target : {"direct-out", "direct-in", "down"}) add_route(runtime, target, "w");
  EXPECT_FALSE(is_plausible_route_source(runtime, "direct-out", "w"));
  EXPECT_FALSE(is_plausible_route_source(runtime, "direct-in", "w"));
  EXPECT_TRUE(is_plausible_route_source(runtime, "down", "w"));  // its session is not connected
}

TEST(RouteComputerEvent, ARoutedEventGoesToItsAddresseeWhateverAudienceItNames) {
  struct Case {
    const char* name;
    json event;
  };
  const Case cases[] = {
      {"a computer event", {{"type", "computer.key"}, {"desktopOnly", true}, {"key", "a"}}},
      {"any other event", {{"type", "clipboard.update"}, {"desktopOnly", true}, {"text", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedRuntime routed;
    auto addressee = routed.broadcast.subscribe_device("tok-t");
    auto bystander = routed.broadcast.subscribe_device("tok-other");
    add_inbound(routed.runtime, "t", "tok-t");
    EXPECT_TRUE(route_computer_event(routed.runtime, "t", c.event));
    const auto texts = received_texts(addressee);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(json::parse(texts[0])["targetToken"], "tok-t");
    EXPECT_TRUE(received_texts(bystander).empty());
  }
}

TEST(DropRelayRoutesVia, RemovesTheNeighboursRoutesAndTheirControl) {
  const auto runtime = empty_runtime();
  add_route(runtime, "a", "n");
  add_route(runtime, "b", "n");
  add_route(runtime, "c", "m");
  (*runtime.control->lock())->controller = ComputerController{"n", "b", "remote:b", {}};
  auto removed = drop_relay_routes_via(runtime, "n");
  ASSERT_TRUE(removed.has_value());
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*runtime.relay->lock())->size(), 1u);
  EXPECT_TRUE((*runtime.relay->lock())->contains("c"));
  EXPECT_FALSE((*runtime.control->lock())->controller.has_value());
  EXPECT_TRUE(drop_relay_routes_via(runtime, "n")->empty());
}

// The forwarding rule, seen from this desktop: the neighbour "n" sends an envelope for "t", which
// is placed and enabled here and has a connected session whose queue shows what was forwarded.
TEST(ForwardComputerRoute, ForwardsOnlyWhatTheRuleAdmits) {
  const json pointer_from_x = {{"type", "computer.pointer"}, {"computerId", "x"}, {"x", 0.5}, {"y", 0.5}};
  const json takeover_bare = {{"type", "computer.control.takeover"}};
  struct Case {
    const char* name;
    json envelope;
    bool from_inbound;
    std::optional<json> forwarded;  // what reaches "t", none when dropped
    bool disable_t = false;
    bool disconnect_t = false;
    bool t_routed_via_n = false;
  };
  const auto route = [](const json& target, std::optional<json> event) {
    json envelope = {{"type", "computer.route"}, {"targetId", target}};
    if (event) envelope["event"] = *event;
    return envelope;
  };
  const std::vector<Case> cases = {
      {"a routed source", route("t", pointer_from_x), false, pointer_from_x},
      {"a routed source through an inbound neighbour", route("t", pointer_from_x), true, pointer_from_x},
      {"no computerId: the sender is the source", route("t", json{{"type", "computer.key"}, {"key", "a"}}), false,
       json{{"type", "computer.key"}, {"key", "a"}, {"computerId", "n"}}},
      {"a takeover without computerId over a session goes on as the peer's", route("t", takeover_bare), false,
       json{{"type", "computer.control.takeover"}, {"computerId", "n"}}},
      {"a takeover without computerId from an inbound computer", route("t", takeover_bare), true, std::nullopt},
      {"a takeover naming its source from an inbound computer",
       route("t", json{{"type", "computer.control.takeover"}, {"computerId", "n"}}), true,
       json{{"type", "computer.control.takeover"}, {"computerId", "n"}}},
      {"addressed to this desktop", route("this-desktop-0000000000", pointer_from_x), false, std::nullopt},
      {"source equals the target", route("t", json{{"type", "computer.key"}, {"computerId", "t"}}), false, std::nullopt,
       false, false, true},
      {"a source not routed through the sender", route("t", json{{"type", "computer.key"}, {"computerId", "stranger"}}),
       false, std::nullopt},
      {"not enabled in this layout", route("t", pointer_from_x), false, std::nullopt, true},
      {"not reachable", route("t", pointer_from_x), false, std::nullopt, false, true},
      {"an event type that is not forwarded", route("t", json{{"type", "computer.layout"}, {"computerId", "x"}}), false,
       std::nullopt},
      {"no event type", route("t", json{{"computerId", "x"}}), false, std::nullopt},
      {"a targetId that is not a text", route(7, pointer_from_x), false, std::nullopt},
      {"no event", route("t", std::nullopt), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedRuntime routed;
    const auto& runtime = routed.runtime;
    if (c.from_inbound) {
      add_inbound(runtime, "n", "tok-n");
    } else {
      add_session(runtime, "n", fake_session(true));
    }
    add_route(runtime, "x", "n");
    add_session(runtime, "t", fake_session(!c.disconnect_t));
    if (c.t_routed_via_n) add_route(runtime, "t", "n");
    ComputerPlacement placed;
    placed.id = "t";
    placed.name = "T";
    placed.x = 1;
    placed.enabled = !c.disable_t;
    (*runtime.layout.layout->lock())->push_back(placed);
    forward_computer_route(runtime, "n", c.envelope, c.from_inbound);
    const auto got = drain_json(*session_of(runtime, "t").sender);
    if (c.forwarded) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.forwarded);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(DescribeComputerConnections, StoredLinksThenPlacementsWithTheirWay) {
  const auto runtime = empty_runtime();
  const std::string fp(64, 'a');
  (*runtime.links.links->lock())
      ->assign({{"L1", "Link one", "10.0.0.1", fp, std::string(32, 't')},
                {"L2", "Link two", "10.0.0.2", fp, std::string(32, 'u')}});
  const auto placement = [](const char* id, const char* name, double x, bool enabled) {
    ComputerPlacement p;
    p.id = id;
    p.name = name;
    p.x = x;
    p.enabled = enabled;
    return p;
  };
  (*runtime.layout.layout->lock())
      ->assign(
          {placement("L1", "Link one", 1, true), placement("P", "Pea", -1, false), placement("Q", "Cue", 2, true)});
  add_inbound(runtime, "P", "tok-p");
  auto described = describe_computer_connections(runtime);
  ASSERT_TRUE(described.has_value()) << described.error();
  const std::vector<ComputerLinkSummary> expected = {
      {"L1", "Link one", "10.0.0.1", fp},
      {"L2", "Link two", "10.0.0.2", fp},
      {"P", "Pea", "Connected directly", ""},
      {"Q", "Cue", "Shared through a linked computer", ""},
  };
  EXPECT_EQ(*described, expected);

  poison(*runtime.inbound);
  EXPECT_EQ(describe_computer_connections(runtime).error(), "computer inbound lock poisoned");
}

TEST(CollectDisplayTopologies, InboundOverSessionOverRelay) {
  const auto runtime = empty_runtime();
  add_inbound(runtime, "both", "tok", topology_of(100, 10));
  add_route(runtime, "both", "n", 2, topology_of(300, 10));
  add_session(runtime, "sess", fake_session(true, topology_of(200, 10)));
  add_route(runtime, "sess", "n", 2, topology_of(300, 10));
  add_session(runtime, "off", fake_session(false, topology_of(200, 10)));
  add_route(runtime, "off", "n", 2, topology_of(300, 10));
  add_session(runtime, "bare", fake_session(true));
  auto poisoned_slot = fake_session(true, topology_of(200, 10));
  poison(*poisoned_slot.display);
  add_session(runtime, "poisoned", poisoned_slot);
  auto collected = collect_display_topologies(runtime);
  ASSERT_TRUE(collected.has_value()) << collected.error();
  std::unordered_map<std::string, double> widths;
  for (const auto& [id, topology] : *collected) widths[id] = topology.width;
  EXPECT_EQ(widths, (std::unordered_map<std::string, double>{{"both", 100}, {"sess", 200}, {"off", 300}}));

  poison(*runtime.sessions);
  EXPECT_EQ(collect_display_topologies(runtime).error(), "computer sessions lock poisoned");
}

TEST(ComputerConnectionStatus, AnswersTheReachabilityOfTheRegisteredRuntime) {
  auto states = std::make_shared<bridge::StateRegistry>();
  const bridge::CallContext call("computer_connection_status", {}, states, nullptr);
  EXPECT_EQ(computer_connection_status(call).error(),
            bridge::missing_state_text("computer_connection_status", "connections"));
  auto runtime = std::make_shared<ComputerLinkRuntime>(empty_runtime());
  add_session(*runtime, "b-down", fake_session(false));
  add_inbound(*runtime, "a-in", "tok");
  add_route(*runtime, "c-via-in", "a-in");
  states->manage("connections", runtime);
  auto answer = computer_connection_status(call);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"a-in":true,"b-down":false,"c-via-in":true})");
  poison(*runtime->inbound);
  EXPECT_EQ(computer_connection_status(call).error(), "computer inbound lock poisoned");
}

}  // namespace
}  // namespace korvanet::computers::relay_tests
