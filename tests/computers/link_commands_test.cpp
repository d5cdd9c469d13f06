#include "computers/link_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>

#include "async/runtime.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/link_session.hpp"
#include "computers/sharing/cursor_capture.hpp"
#include "computers/stores/pairing_checks.hpp"
#include "computers/stores/pairing_reset.hpp"
#include "hub/companion_state.hpp"
#include "input_fixtures.hpp"
#include "link_runtime_fixture.hpp"
#include "runtime_fixtures.hpp"
#include "security/paired_devices.hpp"
#include "support/tls_websocket_peer.hpp"

namespace korvanet::computers {
namespace {

using nlohmann::ordered_json;

// The page's four handles over one link runtime, as the desktop registers them.
struct LinkCommandStates : link_fixture::LinkRuntimeFixture {
  std::shared_ptr<bridge::StateRegistry> states = std::make_shared<bridge::StateRegistry>();
  CursorCaptureContext capture;

  LinkCommandStates() {
    capture = new_cursor_capture_context(runtime.layout, runtime);
    states->manage("links", std::make_shared<ComputerLinkStore>(runtime.links));
    states->manage("layout", std::make_shared<ComputerLayoutStore>(runtime.layout));
    states->manage("connections", std::make_shared<ComputerLinkRuntime>(runtime));
    states->manage("capture", std::make_shared<CursorCaptureContext>(capture));
  }
  bridge::CallContext call(const std::string& command, std::map<std::string, nlohmann::json, std::less<>> args = {}) {
    return bridge::CallContext(command, std::move(args), states, nullptr);
  }
  void drive(const std::string& target) {
    **capture.cursor_slot->lock() = new_active_capture(target, 0.5, 0.5, 10, 10, std::chrono::steady_clock::now());
  }
  std::optional<std::string> driven() {
    auto status = cursor_capture_status(capture);
    return status ? status->active_computer_id : std::nullopt;
  }
};

nlohmann::json layout_argument(const Placements& placements) {
  return computer_layout_to_value(ComputerLayout{placements});
}

struct SaveCase {
  const char* name;
  Placements next;
  std::optional<std::string> error;
  bool capture_goes_on;
};

TEST(ComputerLinkCommands, SavingTheLayoutChecksItsComputersAndEndsACaptureItNoLongerHolds) {
  const std::vector<SaveCase> cases = {
      {"unknown computer",
       {link_fixture::placed("desk-a", 1, 0), link_fixture::placed("desk-x", -1, 0)},
       kUnpairedLayoutComputer,
       true},
      {"relayed and kept enabled",
       {link_fixture::placed("desk-a", 1, 0), link_fixture::placed("desk-r", -1, 0)},
       std::nullopt,
       true},
      {"driven one disabled", {link_fixture::placed("desk-a", 1, 0, false)}, std::nullopt, false},
      {"driven one dropped", {link_fixture::placed("desk-r", 1, 0)}, std::nullopt, false},
      {"empty", {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkCommandStates f;
    f.save_links({link_fixture::saved_link("desk-a", "192.0.2.10")});
    runtime_fixtures::add_route(f.runtime, "desk-r", "desk-a");
    const Placements before = {link_fixture::placed("desk-a", 1, 0)};
    f.set_layout(before);
    f.drive("desk-a");

    auto answer = save_computer_layout(f.call("save_computer_layout", {{"next", layout_argument(c.next)}}));
    if (c.error) {
      EXPECT_EQ(answer, bridge::Answer(fail(*c.error)));
      EXPECT_EQ(f.layout(), before);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, (ordered_json{{"computers", write_computer_placements(c.next)}}));
      EXPECT_EQ(f.layout(), c.next);
    }
    EXPECT_EQ(f.driven(), c.capture_goes_on ? std::optional<std::string>("desk-a") : std::nullopt);
  }
}

TEST(ComputerLinkCommands, TheLinkListPutsStoredLinksFirstThenTheArrangementsOthers) {
  LinkCommandStates f;
  f.save_links({link_fixture::saved_link("desk-b", "192.0.2.11"), link_fixture::saved_link("desk-a", "2001:db8::1")});
  f.add_inbound("desk-i", std::string(40, 'i'));
  f.set_layout({link_fixture::placed("desk-r", 1, 0), link_fixture::placed("desk-a", 0, 1),
                link_fixture::placed("desk-i", -1, 0)});

  auto answer = computer_links(f.call("computer_links"));
  ASSERT_TRUE(answer) << answer.error();
  const std::string fingerprint(64, 'a');
  EXPECT_EQ(
      answer->dump(),
      ordered_json::array(
          {
              {{"id", "desk-b"}, {"name", "Link desk-b"}, {"address", "192.0.2.11"}, {"fingerprint", fingerprint}},
              {{"id", "desk-a"}, {"name", "Link desk-a"}, {"address", "2001:db8::1"}, {"fingerprint", fingerprint}},
              {{"id", "desk-r"},
               {"name", "Computer desk-r"},
               {"address", "Shared through a linked computer"},
               {"fingerprint", ""}},
              {{"id", "desk-i"}, {"name", "Computer desk-i"}, {"address", "Connected directly"}, {"fingerprint", ""}},
          })
          .dump());
  EXPECT_EQ(answer->dump().find(std::string(40, 't')), std::string::npos);  // no token

  **f.runtime.links.load_error->lock() = std::string(kLinksUnreadablePrefix) + "broken";
  EXPECT_EQ(computer_links(f.call("computer_links")),
            bridge::Answer(fail(std::string(kLinksUnreadablePrefix) + "broken")));
}

TEST(ComputerLinkCommands, DisplayTopologiesAnswerTheLocalDisplaysAndThePeersInIdOrder) {
  LinkCommandStates f;
  auto alone = computer_display_topologies(f.call("computer_display_topologies"));
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ((*alone)["peers"], ordered_json::object());
  EXPECT_EQ(alone->begin().key(), "local");
  EXPECT_EQ((*alone)["local"], ordered_json(display_topology_to_value(read_display_topology())));

  runtime_fixtures::add_session(f.runtime, "desk-z",
                                runtime_fixtures::fake_session(true, link_fixture::screen_topology(800, 600)));
  runtime_fixtures::add_session(f.runtime, "desk-off",
                                runtime_fixtures::fake_session(false, link_fixture::screen_topology()));
  f.add_inbound("desk-b", std::string(40, 'i'));
  runtime_fixtures::add_route(f.runtime, "desk-m", "desk-b");
  auto linked = computer_display_topologies(f.call("computer_display_topologies"));
  ASSERT_TRUE(linked) << linked.error();
  std::vector<std::string> ids;
  for (const auto& [id, topology] : (*linked)["peers"].items()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"desk-b", "desk-m", "desk-z"}));
  EXPECT_EQ((*linked)["peers"]["desk-z"],
            ordered_json(display_topology_to_value(link_fixture::screen_topology(800, 600))));
}

TEST(ComputerLinkCommands, CaptureCommandsAnswerTheFullStateAndAStopWhileOffIsOff) {
  LinkCommandStates f;
  auto stopped = stop_computer_capture(f.call("stop_computer_capture"));
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(
      stopped->dump(),
      R"({"enabled":false,"activeComputerId":null,"inputReady":true,"starting":false,"backend":null,"error":null})");
  f.drive("desk-a");
  auto status = computer_capture_status(f.call("computer_capture_status"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["activeComputerId"], "desk-a");
}

// The reset over a companion state of the same configuration directory: one phone and one linked
// computer paired, a computer session and the two store files.
struct ResetCase {
  const char* name;
  std::optional<std::string> registry_file;  // none: the file as the store writes it
  bool links_unwritable;
  std::optional<std::string> registry_error;
};

TEST(ComputerLinkCommands, TheResetForgetsEveryComputerAndGoesOnPastAFailedStep) {
  const std::vector<ResetCase> cases = {
      {"all saved", std::nullopt, false, std::nullopt},
      {"damaged registry", std::string("[{\"token\": 1}"), false, std::string(kPairedRegistryUnreadable)},
      {"links file cannot be written", std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkCommandStates f;
    auto state = server::build_companion_state({f.dir.path()});
    ASSERT_TRUE(state) << state.error();
    f.states->manage("pairing", std::make_shared<server::CompanionState>(*state));
    {
      auto s = state->app.state->lock_or_fatal();
      s->paired_devices["phone-token"] = security::Device{"phone", "Phone", "android", "t", {}, {}, {}};
      s->paired_devices["link-token"] = security::Device{"desk-a", "Study", "computer", "t", {}, {}, {}};
      s->pending_pairing = security::PendingPairing{"p", "123456", "d", "n", "u", "e"};
    }
    const auto registry_path = f.dir / security::kPairedDevicesFile;
    if (c.registry_file) testing::write_text(registry_path, *c.registry_file);
    auto revoked = state->app.revocation_broadcast.subscribe();
    f.save_links({link_fixture::saved_link("desk-a", "192.0.2.10")});
    f.set_layout({link_fixture::placed("desk-a", 1, 0)});
    f.add_session("desk-a");
    if (c.links_unwritable) {
      testing::write_text(f.dir / "blocker", "");
      f.runtime.links.path = f.dir / "blocker" / kComputerLinksFile;
      f.states->manage("links", std::make_shared<ComputerLinkStore>(f.runtime.links));
    }

    auto answer = reset_computer_pairings(f.call("reset_computer_pairings"));
    if (c.registry_error) {
      EXPECT_EQ(answer, bridge::Answer(fail(kResetPartlySavedPrefix + *c.registry_error)));
      EXPECT_EQ(testing::read_text(registry_path), *c.registry_file);
    } else if (c.links_unwritable) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(kResetPartlySavedPrefix)) << answer.error();
      EXPECT_EQ(answer.error().find("; "), std::string::npos) << answer.error();
    } else {
      EXPECT_EQ(answer, bridge::Answer(ordered_json(nullptr)));
      auto stored = security::parse_paired_devices(testing::read_text(registry_path));
      ASSERT_TRUE(stored) << stored.error();
      ASSERT_EQ(stored->size(), 1u);
      EXPECT_EQ(stored->front().token, "phone-token");
      EXPECT_TRUE(f.runtime.links.links->lock_or_fatal()->empty());
    }
    // Memory and the live links follow whatever was written; the arrangement is always cleared.
    {
      auto s = state->app.state->lock_or_fatal();
      EXPECT_FALSE(s->paired_devices.contains("link-token"));
      EXPECT_TRUE(s->paired_devices.contains("phone-token"));
      EXPECT_FALSE(s->pending_pairing.has_value());
      for (const auto& device : s->snapshot.devices) EXPECT_NE(device.platform, "computer");
    }
    auto announced = revoked.try_recv();
    ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(announced.value, "link-token");
    EXPECT_TRUE(f.runtime.sessions->lock_or_fatal()->empty());
    EXPECT_TRUE(f.layout().empty());
    EXPECT_EQ(testing::read_text(f.dir / kComputerLayoutFile).find("desk-a"), std::string::npos);
  }
}

// A linked computer X with a session, a route through it and input held on this desktop, the
// runtime on a running async runtime; X's address is a peer of this process at the link port.
struct HeldLinkStates : LinkCommandStates {
  static constexpr const char* kX = "desk-x";
  server::Runtime async;
  korvanet::testing::TlsWebSocketPeer peer{kLinkTlsPort};
  std::shared_ptr<input_fixtures::RecordedInput> record = std::make_shared<input_fixtures::RecordedInput>();

  HeldLinkStates() {
    runtime.executor = async.io().get_executor();
    runtime.input = input_fixtures::recording_input(record);
    states->manage("connections", std::make_shared<ComputerLinkRuntime>(runtime));
    StoredComputerLink link = link_fixture::saved_link(kX, peer.address());
    link.fingerprint = peer.fingerprint();
    save_links({link});
    set_layout({link_fixture::placed(kX, 1, 0)});
    runtime_fixtures::add_session(runtime, kX, runtime_fixtures::fake_session(true));
    runtime_fixtures::add_route(runtime, "desk-r", kX);
  }
  ~HeldLinkStates() { close_computer_session(runtime, kX); }

  // Answers the next request at the link port with 200, as the other desktop's revoke-self does.
  std::string answer_revoke() {
    auto socket = peer.accept_tcp();
    if (!socket) return "no connection";
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(*socket, *peer.tls());
    stream.handshake(boost::asio::ssl::stream_base::server);
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::http::read(stream, buffer, request);
    boost::beast::http::response<boost::beast::http::empty_body> reply{boost::beast::http::status::ok, 11};
    reply.keep_alive(false);
    reply.prepare_payload();
    boost::beast::http::write(stream, reply);
    return std::string(request.target());
  }
};

TEST(ComputerLinkCommands, UnlinkingOrPairingAgainReleasesWhatTheComputerHoldsItsControlAndItsRoutes) {
  enum class End { unlink_here, unlink_both, pair_again };
  const struct {
    const char* what;
    End end;
  } cases[] = {
      {"unlinked here only", End::unlink_here},
      {"unlinked on both sides", End::unlink_both},
      {"paired again while linked", End::pair_again},
  };
  const nlohmann::json shift = {{"type", "computer.key"}, {"key", "shift"}, {"keycode", 16}, {"down", true}};
  const nlohmann::json left = {{"type", "computer.button"}, {"button", "left"}, {"down", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldLinkStates f;
    const std::string x = HeldLinkStates::kX;
    for (const auto& event : {shift, left}) {
      ASSERT_TRUE(apply_remote_computer_input(f.runtime, x, x, "remote:" + x, event));
    }
    ASSERT_TRUE(f.runtime.control->lock_or_fatal()->controller.has_value());
    f.record->take();

    if (c.end == End::pair_again) {
      // What pair_computer does once the new pairing is stored.
      connect_linked_computer(f.runtime, x);
    } else {
      auto call = f.call("unlink_computer", {{"id", x}, {"localOnly", c.end == End::unlink_here}});
      auto unlinking = boost::asio::co_spawn(f.async.io(), unlink_computer(std::move(call)), boost::asio::use_future);
      if (c.end == End::unlink_both) {
        EXPECT_EQ(f.answer_revoke(), "/computer/revoke-self");
      }
      const auto answer = unlinking.get();
      ASSERT_TRUE(answer) << answer.error();
    }

    EXPECT_FALSE(*f.runtime.input->held_input("remote:" + x));
    auto released = f.record->take();
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{R"(keyboard {"event":"key_up","key":"shift"})",
                                                  R"(queue {"button":"left","down":false,"type":"computer.button"})"}));
    EXPECT_FALSE(f.runtime.control->lock_or_fatal()->controller.has_value());
    EXPECT_TRUE(f.runtime.relay->lock_or_fatal()->empty());
  }
}

}  // namespace
}  // namespace korvanet::computers
