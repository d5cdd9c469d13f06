// A linked computer's hello on a TLS device session: admitted under "state lock", placed and saved
// on the blocking pool afterwards, refusals logged, and the entry forgotten at the session's end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "computers/link_runtime_fixture.hpp"
#include "computers/links/computer_messages.hpp"
#include "computers/links/device_release.hpp"
#include "computers/links/inbound.hpp"
#include "hub/device_session.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "support/scripted_socket.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::computers {
namespace {

using link_fixture::screen_topology;
using nlohmann::json;

class InboundSession : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["link"] = security::Device{"c", "Study", "computer", "t", {}, {}, {}};
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_computer_messages(*dispatcher);
    app.dispatcher = dispatcher;
    auto extensions = std::make_shared<server::HubExtensions>();
    add_inbound_session_services(extensions->computer_links);
    extensions->add(computers::computer_link_release());
    app.extensions = extensions;
  }

  void install(std::optional<std::string> layout_text = std::nullopt) {
    if (layout_text) korvanet::testing::write_text(dir / kComputerLayoutFile, *layout_text);
    ComputerLinkStore links;
    links.path = dir / kComputerLinksFile;
    *links.links->lock_or_fatal() = {link_fixture::saved_link("saved", "192.168.1.10")};
    runtime = new_computer_link_runtime(links, load_computer_layout(dir.path()), app.desktop_id);
    *runtime.broadcaster->lock_or_fatal() = app.device_broadcast;
    *app.computer_control->lock_or_fatal() = std::make_shared<ComputerLinkRuntime>(runtime);
  }

  // A whole session whose one message is the hello; what it logged.
  std::string run(const std::string& token, const std::string& id, const std::string& peer) {
    auto socket = std::make_shared<server::testing::ScriptedSocket>();
    socket->arrive_text(json{{"type", "client.hello"},
                             {"platform", "computer"},
                             {"computerId", id},
                             {"computerName", "Study"},
                             {"topology", serialize_display_topology(screen_topology())}}
                            .dump());
    ::testing::internal::CaptureStderr();
    // On a strand of its own, as the server runs each connection.
    boost::asio::co_spawn(boost::asio::make_strand(async.io()),
                          server::device_session(socket, app, token, true, {}, peer), boost::asio::use_future)
        .get();
    return ::testing::internal::GetCapturedStderr();
  }

  static bool rejected(const std::string& logged) {
    return logged.find("incoming computer link rejected") != std::string::npos;
  }

  server::Runtime async;
  ComputerLinkRuntime runtime;
};

TEST_F(InboundSession, AHelloIsRegisteredPlacedAndForgottenAtTheEnd) {
  install();
  const auto logged = run("link", "saved", "::ffff:192.168.1.10");
  EXPECT_FALSE(rejected(logged)) << logged;
  const auto placements = *snapshot_computer_layout(runtime.layout);
  ASSERT_EQ(placements.size(), 1u);
  EXPECT_EQ(placements[0].id, "saved");
  EXPECT_EQ(*parse_computer_layout_text(korvanet::testing::read_text(dir / kComputerLayoutFile)),
            ComputerLayout{placements});
  EXPECT_EQ(runtime.inbound_pairings->lock_or_fatal()->at("link"), "saved");
  EXPECT_TRUE(runtime.inbound->lock_or_fatal()->empty());  // the session has ended
}

TEST_F(InboundSession, RefusalsAreLoggedAndTheSessionCarriesOn) {
  const struct {
    const char* what;
    std::string token, id, peer;
    std::optional<std::string> layout_text;
    std::string logged;  // the rejection's text, empty for none
  } cases[] = {
      {"this desktop's own id", "link", "", "192.168.1.10", std::nullopt, kInvalidLinkedComputer},
      {"a saved link's id from elsewhere", "link", "saved", "192.168.1.77", std::nullopt, kInvalidLinkedComputer},
      {"a damaged layout file", "link", "pc", "192.168.1.77", std::string("[1,"), std::string(kLayoutUnreadablePrefix)},
      {"a phone's hello", "phone", "pc", "192.168.1.77", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install(c.layout_text);
    const std::string id = c.id.empty() ? app.desktop_id : c.id;
    const auto logged = run(c.token, id, c.peer);
    if (c.logged.empty()) {
      EXPECT_FALSE(rejected(logged)) << logged;
      EXPECT_TRUE(runtime.inbound_pairings->lock_or_fatal()->empty());
      continue;
    }
    EXPECT_NE(logged.find("[korvanet] incoming computer link rejected: " + c.logged), std::string::npos) << logged;
    // The session went on to its end: the hello was also answered and the end ran.
    EXPECT_NE(logged.find("[sablecrest] websocket disconnected"), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace korvanet::computers
