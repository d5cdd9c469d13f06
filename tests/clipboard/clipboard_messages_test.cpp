#include "clipboard/clipboard_messages.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "clipboard/fake_clipboard.hpp"
#include "clipboard/privacy.hpp"
#include "hub/delivery.hpp"
#include "hub/dispatcher.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::clipboard {

using namespace server;
namespace {

using nlohmann::json;

class ClipboardMessagesTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_shared<Dispatcher>();
    install_clipboard_message_handlers(*dispatcher);
    app.dispatcher = dispatcher;
    auto extensions = std::make_shared<HubExtensions>();
    extensions->add(clipboard_session_hook());
    app.extensions = extensions;
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    locked().paired_devices["tablet"] = security::Device{"t", "Tablet", "ios", "t", {}, {}, {}};
  }
  void install(bool sharing) {
    korvanet::testing::write_text(dir / "privacy.json",
                                  sharing ? R"({"clipboardSharing":true})" : "{\"clipboardSharing\":false}");
    ASSERT_TRUE(install_clipboard(app, dir.path(), desktop.opener()));
    bridge = app.subsystems->find<ClipboardBridge>();
    ASSERT_TRUE(bridge);
  }

  std::vector<json> dispatch(const json& message) {
    boost::asio::co_spawn(runtime.io(), handle_device_message({app, "phone", message.dump(), false}),
                          boost::asio::use_future)
        .get();
    return drain(rx);
  }
  // Texts sent so far plus those that follow, until there are `count` (at most 10 s).
  std::vector<json> wait_for(std::vector<json> sent, std::size_t count) {
    for (int i = 0; i < 2000 && sent.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (auto& m : drain(rx)) sent.push_back(std::move(m));
    }
    return sent;
  }
  bool delivered(const std::string& token, const std::string& text) {
    return should_deliver_to_device(app, token, text).value();
  }

  Runtime runtime;
  testing::FakeDesktop desktop;
  std::shared_ptr<ClipboardBridge> bridge;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

TEST_F(ClipboardMessagesTest, RefusalsGoToTheSenderAlone) {
  install(false);
  struct Case {
    json message;
    const char* code;  // nullptr: no answer
  };
  const Case cases[] = {
      {{{"id", "1234567"}, {"text", "t"}}, "invalid_clipboard_id"},
      {{{"id", "abcdefgh"}, {"text", "t"}, {"source", "Android"}}, "invalid_clipboard_source"},
      {{{"id", "abcdefgh"}, {"text", "t"}, {"source", 7}}, "clipboard_sharing_disabled"},  // taken as "desktop"
      {{{"text", "t"}}, nullptr},
      {{{"id", 12345678}, {"text", "t"}}, nullptr},
      {{{"id", "abcdefgh"}}, nullptr},
  };
  for (const auto& c : cases) {
    json message = c.message;
    message["type"] = "clipboard.update";
    const auto sent = dispatch(message);
    if (!c.code) {
      EXPECT_TRUE(sent.empty()) << message;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << message;
    EXPECT_EQ(sent[0], json({{"type", "error"},
                             {"targetToken", "phone"},
                             {"code", c.code},
                             {"message", "Clipboard update was rejected"}}));
  }
}

TEST_F(ClipboardMessagesTest, AnAcceptedUpdateLandsOnTheDesktopAndComesBackToEveryDevice) {
  install(true);
  const auto sent = wait_for(dispatch({{"type", "clipboard.update"}, {"id", "phone-entry-1"}, {"text", "hello"}}), 1);
  EXPECT_EQ(desktop.writes(), std::vector<std::string>{"hello"});
  ASSERT_EQ(sent.size(), 1u);  // no direct answer, only the shared entry
  const json entry = {{"type", "clipboard.update"}, {"id", "phone-entry-1"}, {"text", "hello"}, {"source", "desktop"}};
  EXPECT_EQ(sent[0], entry);
  EXPECT_TRUE(delivered("tablet", sent[0].dump()));
  // A device that connects now gets the entry after its snapshot.
  auto greeting = clipboard_session_hook()->after_snapshot(app, "tablet");
  ASSERT_TRUE(greeting);
  EXPECT_EQ(json::parse(greeting->value()), entry);
  // Turning sharing off stops delivery at once, also of messages already on their way.
  ASSERT_TRUE(set_clipboard_sharing_enabled(*bridge, dir.path(), false));
  EXPECT_FALSE(delivered("tablet", sent[0].dump()));
  EXPECT_FALSE(clipboard_session_hook()->after_snapshot(app, "tablet").value());
  EXPECT_TRUE(delivered("tablet", R"({"type":"state.patch","state":{"devices":[]}})"));
}

TEST_F(ClipboardMessagesTest, WithoutTheSubsystemNothingIsShared) {
  EXPECT_FALSE(delivered("tablet", R"({"type":"clipboard.update","id":"x","text":"t","source":"ios"})"));
  EXPECT_FALSE(clipboard_session_hook()->after_snapshot(app, "tablet").value());
  const auto sent = dispatch({{"type", "clipboard.update"}, {"id", "abcdefgh"}, {"text", "t"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["code"], "clipboard_unavailable");
}

}  // namespace
}  // namespace korvanet::clipboard
