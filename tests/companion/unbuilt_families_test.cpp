#include "companion/unbuilt_families.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "hub/dispatcher.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::companion {

using namespace server;
namespace {

using nlohmann::json;

class UnbuiltFamiliesTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_shared<Dispatcher>();
    install_unbuilt_families(*dispatcher);
    app.dispatcher = dispatcher;
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    locked().paired_devices["link"] = security::Device{"c", "Study", "computer", "t", {}, {}, {}};
  }

  std::vector<json> dispatch(const json& message, bool cable = false, const std::string& token = "phone") {
    boost::asio::co_spawn(runtime.io(), handle_device_message({app, token, message.dump(), cable}),
                          boost::asio::use_future)
        .get();
    return drain(rx);
  }

  Runtime runtime;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

TEST_F(UnbuiltFamiliesTest, AnswersByType) {
  struct Case {
    json message;
    bool cable;
    std::vector<json> answers;
  };
  const json usb_only = {{"type", "display.status"},
                         {"targetToken", "phone"},
                         {"active", false},
                         {"error", "usb_required"},
                         {"message", "Second Screen supports USB connections only."}};
  const json no_display = {{"type", "display.status"},  {"desktopOnly", true}, {"active", false},
                           {"sessions", json::array()}, {"maxDisplays", 2},    {"usbOnly", true}};
  const std::vector<Case> cases = {
      {{{"type", "display.status"}},
       false,
       {{{"type", "display.status"},
         {"targetToken", "phone"},
         {"active", false},
         {"state", nullptr},
         {"usbOnly", true}}}},
      {{{"type", "display.control"}, {"action", "start"}}, false, {usb_only}},
      {{{"type", "display.control"}, {"action", "start"}},
       true,
       {{{"type", "display.status"},
         {"targetToken", "phone"},
         {"active", false},
         {"error", "display_start_failed"},
         {"message", "Second Screen video is unavailable"}}}},
      {{{"type", "display.control"}, {"action", "stop"}},
       true,
       {{{"type", "display.status"}, {"targetToken", "phone"}, {"active", false}}, no_display}},
      {{{"type", "display.control"}, {"action", "refresh"}}, true, {}},
      {{{"type", "display.control"}, {"action", "position"}}, true, {}},
      {{{"type", "display.control"}, {"action", "Stop"}}, true, {}},
      {{{"type", "display.control"}}, true, {}},
      {{{"type", "client.hello"}}, false, {}},
      {{{"type", "computer.pointer"}, {"computerId", "x"}}, false, {}},
      {{{"type", "computer.route"}, {"targetId", "y"}, {"event", {{"type", "computer.key"}}}}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.message, c.cable), c.answers) << c.message << c.cable;
  // Linked computers get no answer either until the link runtime is there.
  EXPECT_TRUE(dispatch({{"type", "computer.displays.get"}}, false, "link").empty());
}

TEST_F(UnbuiltFamiliesTest, TheAccessoryRequestOpensItsWindowOnlyFromTheNetwork) {
  EXPECT_TRUE(dispatch({{"type", "display.usb.request"}}).empty());
  EXPECT_TRUE(app.android_accessory_request->with([](auto& slot) { return slot.has_value(); }).value());
}

}  // namespace
}  // namespace korvanet::companion
