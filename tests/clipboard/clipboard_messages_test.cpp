#include "clipboard/clipboard_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "hub/dispatcher.hpp"
#include "integrations/core/clipboard_bridge.hpp"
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
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
  }

  std::vector<json> dispatch(const json& message) {
    boost::asio::co_spawn(runtime.io(), handle_device_message({app, "phone", message.dump(), false}),
                          boost::asio::use_future)
        .get();
    return drain(rx);
  }

  Runtime runtime;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

TEST_F(ClipboardMessagesTest, ClipboardUpdatesAreCheckedInOrder) {
  const auto rejected = [&](json message) {
    message["type"] = "clipboard.update";
    const auto sent = dispatch(message);
    if (sent.empty()) return std::string("none");
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["targetToken"], "phone");
    EXPECT_EQ(sent[0]["message"], "Clipboard update was rejected");
    return sent[0]["code"].get<std::string>();
  };
  const std::string id(8, 'i');
  EXPECT_EQ(rejected({{"text", "t"}}), "none");
  EXPECT_EQ(rejected({{"id", id}, {"text", 5}}), "none");
  EXPECT_EQ(rejected({{"id", "1234567"}, {"text", std::string(300000, 'x')}}), "invalid_clipboard_id");
  EXPECT_EQ(rejected({{"id", std::string(65, 'i')}, {"text", "t"}}), "invalid_clipboard_id");
  EXPECT_EQ(rejected({{"id", id}, {"text", std::string(262145, 'x')}, {"source", "?"}}), "clipboard_too_large");
  EXPECT_EQ(rejected({{"id", id}, {"text", "t"}, {"source", "Android"}}), "invalid_clipboard_source");
  EXPECT_EQ(rejected({{"id", id}, {"text", "t"}}), "clipboard_sharing_disabled");  // "desktop" without source
  ASSERT_TRUE(integrations::set_clipboard_consent(app.clipboard, true));
  EXPECT_EQ(rejected({{"id", id}, {"text", std::string(262144, 'x')}, {"source", "ios"}}), "clipboard_unavailable");
}

}  // namespace
}  // namespace korvanet::clipboard
