// The "computer." family in the device message dispatcher, driven as a scripted paired computer
// would: what each sender test and hop rule drops (without answer or log line), what is forwarded,
// and the display answers that every paired computer gets, also without a link runtime.
#include "computers/links/computer_messages.hpp"

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "computers/input_fixtures.hpp"
#include "computers/link_runtime_fixture.hpp"
#include "computers/links/device_release.hpp"
#include "computers/links/display_topology.hpp"
#include "computers/links/inbound.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/relay.hpp"
#include "hub/dispatcher.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::computers {
namespace {

using link_fixture::placed;
using link_fixture::screen_topology;
using nlohmann::json;

struct DispatchOutcome {
  std::vector<json> sent;
  std::string logged;
};

class ComputerMessages : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_computer_messages(*dispatcher);
    app.dispatcher = dispatcher;
    const auto pair = [&](const std::string& token, const char* platform) {
      locked().paired_devices[token] = security::Device{token, "Device " + token, platform, "t", {}, {}, {}};
    };
    pair("phone", "android");
    pair("link", "computer");
    pair("link2", "computer");
    pair("link3", "computer");
    pair("unregistered", "computer");

    ComputerLinkStore links;
    links.path = dir / kComputerLinksFile;
    runtime = new_computer_link_runtime(links, load_computer_layout(dir.path()), app.desktop_id);
    *runtime.broadcaster->lock_or_fatal() = app.device_broadcast;
    register_computer("peer-1", "link");
    register_computer("peer-2", "link2");
    register_computer("peer-3", "link3");
    (*runtime.relay->lock_or_fatal())["far"] = ComputerRoute{"peer-1", "Far", screen_topology(), 2};
    ASSERT_TRUE(save_computer_layout_store(
        runtime.layout, Placements{placed("peer-1", 1, 0), placed("peer-2", -1, 0), placed("peer-3", 0, 1, false)}));
    install_runtime();
  }

  void register_computer(const std::string& id, const std::string& token) {
    (*runtime.inbound->lock_or_fatal())[id] = InboundComputer{"Computer " + id, token, "conn", screen_topology()};
  }
  void install_runtime() { *app.computer_control->lock_or_fatal() = std::make_shared<ComputerLinkRuntime>(runtime); }
  void remove_runtime() { app.computer_control->lock_or_fatal()->reset(); }

  DispatchOutcome dispatch(const std::string& token, const json& message) {
    drain(rx);
    ::testing::internal::CaptureStderr();
    boost::asio::co_spawn(async.io(), server::handle_device_message({app, token, message.dump(), false}),
                          boost::asio::use_future)
        .get();
    DispatchOutcome outcome;
    outcome.logged = ::testing::internal::GetCapturedStderr();
    outcome.sent = drain(rx);
    return outcome;
  }

  json displays_for(const std::string& token) {
    return {{"targetToken", token},
            {"topology", serialize_display_topology(read_display_topology())},
            {"type", "computer.displays"}};
  }

  server::Runtime async;
  ComputerLinkRuntime runtime;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

json route_envelope(const std::string& target, json event) {
  return {{"type", "computer.route"}, {"targetId", target}, {"event", std::move(event)}};
}

TEST_F(ComputerMessages, DroppedWithoutAnswerOrLogLine) {
  const json layout_from_peer = {
      {"computers", json::array({computer_placement_to_value(placed(app.desktop_id, -1, 0))})}};
  const json key = {{"type", "computer.key"}, {"key", "a"}};
  const struct {
    const char* what;
    std::string token;
    json message;
  } cases[] = {
      {"input from a phone", "phone", {{"type", "computer.pointer"}, {"x", 0.5}}},
      {"input from a computer not registered", "unregistered", {{"type", "computer.pointer"}, {"x", 0.5}}},
      {"input naming a source neither the sender nor routed through it",
       "link",
       {{"type", "computer.key"}, {"computerId", "peer-2"}}},
      {"peers from a phone", "phone", {{"type", "computer.peers"}, {"peers", json::array()}}},
      {"layout naming another sender",
       "link",
       {{"type", "computer.layout"}, {"computerId", "peer-2"}, {"computerName", "P"}, {"layout", layout_from_peer}}},
      {"layout without a name",
       "link",
       {{"type", "computer.layout"}, {"computerId", "peer-1"}, {"layout", layout_from_peer}}},
      {"layout without an id",
       "link",
       {{"type", "computer.layout"}, {"computerName", "P"}, {"layout", layout_from_peer}}},
      {"layout that does not read",
       "link",
       {{"type", "computer.layout"}, {"computerId", "peer-1"}, {"computerName", "P"}, {"layout", {{"computers", 5}}}}},
      {"layout from a phone",
       "phone",
       {{"type", "computer.layout"}, {"computerId", "peer-1"}, {"computerName", "P"}, {"layout", layout_from_peer}}},
      {"route without a target", "link", {{"type", "computer.route"}, {"event", key}}},
      {"route with a numeric target", "link", {{"type", "computer.route"}, {"targetId", 7}, {"event", key}}},
      {"route without an event", "link", {{"type", "computer.route"}, {"targetId", "peer-2"}}},
      {"route from a computer not registered", "unregistered", route_envelope("peer-2", key)},
      {"route whose source is not plausible", "link",
       route_envelope("peer-2", {{"type", "computer.key"}, {"computerId", "peer-3"}})},
      {"route back to its source", "link", route_envelope("peer-1", key)},
      {"route to this desktop", "link", route_envelope(app.desktop_id, key)},
      {"route to a computer not reachable", "link", route_envelope("nobody", key)},
      {"route to a computer without an enabled placement", "link", route_envelope("peer-3", key)},
      {"route of a peer list", "link", route_envelope("peer-2", {{"type", "computer.peers"}})},
      {"route of a layout", "link", route_envelope("peer-2", {{"type", "computer.layout"}})},
      {"route of a route", "link", route_envelope("peer-2", route_envelope("peer-1", key))},
      {"route of a type almost listed", "link", route_envelope("peer-2", {{"type", "computer.key "}})},
      {"route of an event without a type", "link", route_envelope("peer-2", {{"key", "a"}})},
      {"route of an event that is no object", "link", route_envelope("peer-2", 5)},
      {"route of a control event without its source", "link",
       route_envelope("peer-2", {{"type", "computer.control.takeover"}})},
      {"control without a source", "link", {{"type", "computer.control.release"}}},
      {"control naming a source not plausible",
       "link",
       {{"type", "computer.control.takeover"}, {"computerId", "peer-2"}}},
      {"control from a computer not registered",
       "unregistered",
       {{"type", "computer.control.takeover"}, {"computerId", "peer-1"}}},
      {"hello from a phone", "phone", {{"type", "client.hello"}}},
      {"display request from a phone", "phone", {{"type", "computer.displays.get"}}},
  };
  auto fallback = runtime.fallback->lock_or_fatal()->value().subscribe();
  const auto layout_before = korvanet::testing::read_text(dir / kComputerLayoutFile);
  for (const auto& c : cases) {
    const auto outcome = dispatch(c.token, c.message);
    EXPECT_TRUE(outcome.sent.empty()) << c.what << ": " << (outcome.sent.empty() ? "" : outcome.sent[0].dump());
    EXPECT_EQ(outcome.logged, "") << c.what;
  }
  EXPECT_EQ(korvanet::testing::read_text(dir / kComputerLayoutFile), layout_before);
  EXPECT_FALSE(fallback.try_recv().has_value());  // no take-over reached the capture
}

TEST_F(ComputerMessages, RoutedEventsGoOnWithTheirSource) {
  const struct {
    const char* what;
    json event;
    std::string source;
  } cases[] = {
      {"an event without a source is the sender's", {{"type", "computer.key"}, {"key", "a"}}, "peer-1"},
      {"a number is no source", {{"type", "computer.pointer"}, {"computerId", 3}}, "peer-1"},
      {"a source routed through the sender stays", {{"type", "computer.button"}, {"computerId", "far"}}, "far"},
      {"a control event naming its source", {{"type", "computer.control.release"}, {"computerId", "peer-1"}}, "peer-1"},
  };
  for (const auto& c : cases) {
    const auto outcome = dispatch("link", route_envelope("peer-2", c.event));
    ASSERT_EQ(outcome.sent.size(), 1u) << c.what;
    json expected = c.event;
    expected["computerId"] = c.source;
    expected["targetToken"] = "link2";
    EXPECT_EQ(outcome.sent[0], expected) << c.what;
    EXPECT_EQ(outcome.logged, "") << c.what;
  }
}

TEST_F(ComputerMessages, OneComputersInvalidInputIsLoggedOnceThenCountedEachSecond) {
  auto now = std::chrono::steady_clock::now();
  runtime.clock = [&now] { return now; };
  runtime.input = input_fixtures::recording_input(std::make_shared<input_fixtures::RecordedInput>());
  install_runtime();
  const json bad_key = {{"type", "computer.key"}, {"key", "x"}, {"keycode", 300}, {"down", true}};
  std::string logged;
  for (int i = 0; i < 1000; ++i) logged += dispatch("link", bad_key).logged;
  now += std::chrono::seconds(1);
  logged += dispatch("link", bad_key).logged;
  EXPECT_EQ(logged,
            "[korvanet] computer input rejected: Invalid computer keycode\n"
            "[korvanet] computer input rejected: Invalid computer keycode (1000 messages)\n");
}

TEST_F(ComputerMessages, EveryPairedComputerGetsThisDesktopsDisplays) {
  EXPECT_EQ(dispatch("link", {{"type", "client.hello"}}).sent, std::vector<json>{displays_for("link")});
  EXPECT_EQ(dispatch("unregistered", {{"type", "client.hello"}}).sent, std::vector<json>{displays_for("unregistered")});
  EXPECT_EQ(dispatch("unregistered", {{"type", "computer.displays.get"}}).sent,
            std::vector<json>{displays_for("unregistered")});
  // A display request carrying a new topology updates the sender's; an unreadable or invalid one
  // changes nothing and is answered all the same.
  const auto wide = screen_topology(2560, 1440);
  for (const json& topology :
       {json(5), serialize_display_topology(DisplayTopology{}), serialize_display_topology(wide)}) {
    const auto outcome = dispatch("link", {{"type", "computer.displays.get"}, {"topology", topology}});
    ASSERT_FALSE(outcome.sent.empty()) << topology;
    EXPECT_EQ(outcome.sent.back(), displays_for("link")) << topology;
    EXPECT_EQ(outcome.logged, "");
  }
  EXPECT_EQ(runtime.inbound->lock_or_fatal()->at("peer-1").topology, wide);
  // The answer's form: compact, keys in byte order at every level.
  const auto text = displays_for("link").dump();
  EXPECT_EQ(text.rfind(R"({"targetToken":"link","topology":{"height":)", 0), 0u) << text;
}

TEST_F(ComputerMessages, WithoutARuntimeOnlyTheDisplayAnswersRemain) {
  remove_runtime();
  EXPECT_EQ(dispatch("link", {{"type", "client.hello"}}).sent, std::vector<json>{displays_for("link")});
  EXPECT_EQ(dispatch("link", {{"type", "computer.displays.get"},
                              {"topology", serialize_display_topology(screen_topology(800, 600))}})
                .sent,
            std::vector<json>{displays_for("link")});
  EXPECT_EQ(runtime.inbound->lock_or_fatal()->at("peer-1").topology, screen_topology());
  for (const json& message : {route_envelope("peer-2", {{"type", "computer.key"}}),
                              json{{"type", "computer.control.takeover"}, {"computerId", "peer-1"}},
                              json{{"type", "computer.key"}, {"key", "a"}}}) {
    const auto outcome = dispatch("link", message);
    EXPECT_TRUE(outcome.sent.empty()) << message;
    EXPECT_EQ(outcome.logged, "") << message;
  }
  EXPECT_TRUE(dispatch("phone", {{"type", "computer.displays.get"}}).sent.empty());
}

TEST_F(ComputerMessages, AReceivedLayoutIsMergedOnTheBlockingPoolAndPassedOn) {
  // In peer-1's frame this desktop is on its left, and "new" on its right.
  const json layout = {{"computers", json::array({computer_placement_to_value(placed(app.desktop_id, -1, 0)),
                                                  computer_placement_to_value(placed("new", 1, 0))})}};
  const auto outcome = dispatch(
      "link",
      {{"type", "computer.layout"}, {"computerId", "peer-1"}, {"computerName", "Peer One"}, {"layout", layout}});
  EXPECT_EQ(outcome.logged, "");
  const Placements expected = {placed("peer-1", 1, 0), placed("peer-2", -1, 0), placed("peer-3", 0, 1, false),
                               placed("new", 2, 0)};
  EXPECT_EQ(*snapshot_computer_layout(runtime.layout), expected);
  std::set<std::string> receivers;
  for (const auto& m : outcome.sent) {
    if (m.at("type") == "computer.layout") receivers.insert(m.at("targetToken").get<std::string>());
  }
  EXPECT_EQ(receivers, (std::set<std::string>{"link2", "link3"}));

  const json without_this = {{"computers", json::array({computer_placement_to_value(placed("new", 1, 0))})}};
  const auto refused = dispatch(
      "link",
      {{"type", "computer.layout"}, {"computerId", "peer-1"}, {"computerName", "Peer One"}, {"layout", without_this}});
  EXPECT_EQ(refused.logged,
            "[korvanet] shared arrangement rejected: The shared arrangement does not include this computer\n");
  EXPECT_TRUE(refused.sent.empty());
}

json key_message(int keycode, std::optional<std::string> source = std::nullopt) {
  json m = {{"type", "computer.key"},
            {"key", std::string(1, static_cast<char>(keycode))},
            {"keycode", keycode},
            {"down", true}};
  if (source) m["computerId"] = *source;
  return m;
}

json peers_listing(const std::vector<std::pair<std::string, int>>& entries) {
  json peers = json::array();
  for (const auto& [id, hops] : entries) {
    peers.push_back({{"id", id},
                     {"name", "Name " + id},
                     {"topology", serialize_display_topology(screen_topology())},
                     {"hops", hops}});
  }
  return {{"type", "computer.peers"}, {"peers", std::move(peers)}};
}

TEST_F(ComputerMessages, NoPairedComputerSpeaksForAPlacedOneWhileAPairingOfTheStartIsUnheard) {
  auto record = std::make_shared<input_fixtures::RecordedInput>();
  runtime.input = input_fixtures::recording_input(record);
  // "link" (peer-1) registered in this run; "tok-y" was paired before the start and has not
  // connected yet: it may be either placed computer.
  *runtime.start_pairings->lock_or_fatal() = {"link", "tok-y"};
  runtime.inbound_pairings->lock_or_fatal()->insert_or_assign("link", "peer-1");
  ASSERT_TRUE(save_computer_layout_store(runtime.layout, Placements{placed("peer-1", 1, 0), placed("peer-2", -1, 0),
                                                                    placed("evil-y", 2, 0), placed("old-q", 0, -1)}));
  install_runtime();
  const json listed = peers_listing({{"evil-y", 1}, {"old-q", 1}});

  dispatch("link", listed);
  auto reachable = computer_reachability(runtime);
  ASSERT_TRUE(reachable) << reachable.error();
  for (const char* id : {"evil-y", "old-q"}) {
    EXPECT_FALSE(reachable->contains(id)) << id;
    dispatch("link", key_message('A', std::string(id)));
    EXPECT_TRUE(record->take().empty()) << id;
  }

  // Once that pairing is revoked every pairing has told its id: the placed computers are relayed.
  computer_link_release()->on_revoked(app, "tok-y");
  dispatch("link", listed);
  reachable = computer_reachability(runtime);
  ASSERT_TRUE(reachable) << reachable.error();
  for (const char* id : {"evil-y", "old-q"}) {
    EXPECT_EQ(reachable->count(id) == 1 && reachable->at(id), true) << id;
    dispatch("link", key_message('A', std::string(id)));
    EXPECT_FALSE(record->take().empty()) << id;
  }
}

TEST_F(ComputerMessages, AReleaseEndsControlOnlyThroughTheConnectionThatHoldsIt) {
  auto record = std::make_shared<input_fixtures::RecordedInput>();
  runtime.input = input_fixtures::recording_input(record);
  install_runtime();
  const auto controller = [&] { return runtime.control->lock_or_fatal()->controller; };
  const auto holds_p = [&] { return *runtime.input->held_input("remote:gy"); };
  // peer-2 (Y) controls as "gy", which it relays from three links away; peer-1 (X) controlled before.
  (*runtime.relay->lock_or_fatal())["gy"] = ComputerRoute{"peer-2", "Gy", screen_topology(), 3};
  dispatch("link", key_message('Q'));
  dispatch("link2", key_message('P', "gy"));
  ASSERT_TRUE(controller());
  ASSERT_EQ(controller()->neighbour, "peer-2");
  ASSERT_TRUE(holds_p());

  // X, displaced and cooling down, lists gy nearer: the route moves to X, and X's release naming
  // gy ends nothing that X holds, so Y keeps control and key 80.
  dispatch("link", peers_listing({{"gy", 1}}));
  ASSERT_EQ(runtime.relay->lock_or_fatal()->at("gy").via, "peer-1");
  record->take();
  dispatch("link", {{"type", "computer.control.release"}, {"computerId", "gy"}});
  ASSERT_TRUE(controller());
  EXPECT_EQ(controller()->neighbour, "peer-2");
  EXPECT_TRUE(holds_p());
  EXPECT_TRUE(record->take().empty());

  const struct {
    const char* what;
    std::string route_via;  // of gy
    std::string token;      // the release comes through
    std::string named;
    bool ends;
  } cases[] = {
      {"through the holder, naming its source", "peer-2", "link2", "gy", true},
      {"through the holder, naming the holder", "peer-2", "link2", "peer-2", true},
      {"through another that routes the source", "peer-1", "link", "gy", false},
      {"through another, naming itself", "peer-2", "link", "peer-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (*runtime.relay->lock_or_fatal())["gy"] = ComputerRoute{c.route_via, "Gy", screen_topology(), 2};
    runtime.control->lock_or_fatal()->controller = ComputerController{"peer-2", "gy", "remote:gy", {}};
    ASSERT_TRUE(runtime.input->apply_computer_input_event(key_message('P'), "remote:gy"));
    record->take();
    dispatch(c.token, {{"type", "computer.control.release"}, {"computerId", c.named}});
    EXPECT_EQ(!controller().has_value(), c.ends);
    EXPECT_EQ(!holds_p(), c.ends);
    EXPECT_EQ(record->take().empty(), !c.ends);
    runtime.input->release_held_remote_input("remote:gy");
  }
}

TEST_F(ComputerMessages, ATakeoverEndsLocalCursorSharing) {
  auto fallback = runtime.fallback->lock_or_fatal()->value().subscribe();
  const auto outcome = dispatch("link", {{"type", "computer.control.takeover"}, {"computerId", "peer-1"}});
  EXPECT_TRUE(outcome.sent.empty());
  EXPECT_EQ(outcome.logged, "");
  const auto item = fallback.try_recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item.value.has_value());
}

}  // namespace
}  // namespace korvanet::computers
