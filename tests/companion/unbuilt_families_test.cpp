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
  const std::vector<Case> cases = {
      {{{"type", "client.hello"}}, false, {}},
      {{{"type", "computer.pointer"}, {"computerId", "x"}}, false, {}},
      {{{"type", "computer.route"}, {"targetId", "y"}, {"event", {{"type", "computer.key"}}}}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.message, c.cable), c.answers) << c.message << c.cable;
  // Linked computers get no answer either until the link runtime is there.
  EXPECT_TRUE(dispatch({{"type", "computer.displays.get"}}, false, "link").empty());
}

}  // namespace
}  // namespace korvanet::companion
