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
      {{{"type", "camera.status"}, {"active", true}, {"cameraPosition", {{"x", 1}}}},
       false,
       {{{"type", "camera.status"},
         {"targetToken", "phone"},
         {"active", false},
         {"cameraPosition", {{"x", 1}}},
         {"audioVersion", 1},
         {"audioSupported", false},
         {"audioAvailable", false},
         {"allowed", false},
         {"error", "camera_unavailable"}}}},
      {{{"type", "camera.status"}, {"active", "true"}},
       false,
       {{{"type", "camera.status"},
         {"targetToken", "phone"},
         {"active", false},
         {"cameraPosition", nullptr},
         {"audioVersion", 1},
         {"audioSupported", false},
         {"audioAvailable", false},
         {"allowed", true},
         {"error", nullptr}}}},
      {{{"type", "camera.audio.status"}, {"sessionId", 4}}, false, {}},
      {{{"type", "camera.audio.request"}, {"microphone", true}},
       false,
       {{{"type", "camera.control"},
         {"targetToken", "phone"},
         {"action", "audioError"},
         {"message", "Start this phone's Camera mode before enabling audio"}}}},
      {{{"type", "client.hello"}}, false, {}},
      {{{"type", "computer.pointer"}, {"computerId", "x"}}, false, {}},
      {{{"type", "computer.route"}, {"targetId", "y"}, {"event", {{"type", "computer.key"}}}}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch(c.message, c.cable), c.answers) << c.message << c.cable;
  // Linked computers get no answer either until the link runtime is there.
  EXPECT_TRUE(dispatch({{"type", "computer.displays.get"}}, false, "link").empty());
}

TEST_F(UnbuiltFamiliesTest, ClearingTheAudioSessionDrawsANewSessionId) {
  const auto sent = dispatch({{"type", "camera.audio.request"}, {"microphone", "yes"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["action"], "audio");
  EXPECT_EQ(sent[0]["targetToken"], "phone");
  EXPECT_EQ(sent[0]["microphone"], false);
  EXPECT_EQ(sent[0]["speaker"], false);
  EXPECT_GE(sent[0]["sessionId"].get<std::uint64_t>(), 1u);
  EXPECT_LE(sent[0]["sessionId"].get<std::uint64_t>(), 4294967295u);
}

}  // namespace
}  // namespace korvanet::companion
