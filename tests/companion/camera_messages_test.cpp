#include "camera/camera_messages.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "camera/camera_control.hpp"
#include "camera/install.hpp"
#include "hub/dispatcher.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::camera {
namespace {

using namespace server;
using nlohmann::json;

// The runtime the camera's bridge tasks are handed to (never run here); it outlives the state.
struct CameraIo {
  boost::asio::io_context io;
};

class CameraMessagesTest : public CameraIo, public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_shared<Dispatcher>();
    install_camera_message_handlers(*dispatcher);
    app.dispatcher = dispatcher;
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    locked().paired_devices["tablet"] = security::Device{"q", "Tablet", "ios", "t", {}, {}, {}};
  }

  void install_camera() {
    CameraInstallOptions options;
    options.component_status = [] { return CameraExtensionDiagnostics{}; };
    ASSERT_TRUE(install_camera_receiver(*app.subsystems, io, options));  // io is not run: no bridge
  }

  std::vector<json> dispatch(const json& message, const std::string& token = "phone") {
    boost::asio::co_spawn(runtime.io(), handle_device_message({app, token, message.dump(), false}),
                          boost::asio::use_future)
        .get();
    return drain(rx);
  }

  static json answer(const std::string& token, bool active, bool allowed, json position = nullptr) {
    return {
        {"type", "camera.status"},    {"targetToken", token}, {"active", active},
        {"cameraPosition", position}, {"audioVersion", 1},    {"audioSupported", false},
        {"audioAvailable", false},    {"allowed", allowed},   {"error", allowed ? json() : json("camera_unavailable")}};
  }

  Runtime runtime;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

TEST_F(CameraMessagesTest, WithoutACameraRequestsAreRefused) {
  EXPECT_EQ(dispatch({{"type", "camera.status"}, {"active", true}, {"cameraPosition", {{"x", 1}}}}),
            (std::vector<json>{answer("phone", false, false, {{"x", 1}})}));
  EXPECT_EQ(dispatch({{"type", "camera.status"}, {"active", "true"}}),
            (std::vector<json>{answer("phone", false, true)}));
  EXPECT_TRUE(dispatch({{"type", "camera.audio.status"}, {"sessionId", 4}}).empty());
  EXPECT_EQ(dispatch({{"type", "camera.audio.request"}, {"microphone", true}}),
            (std::vector<json>{{{"type", "camera.control"},
                                {"targetToken", "phone"},
                                {"action", "audioError"},
                                {"message", "Start this phone's Camera mode before enabling audio"}}}));
  const auto cleared = dispatch({{"type", "camera.audio.request"}, {"microphone", "yes"}});
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["action"], "audio");
  EXPECT_GE(cleared[0]["sessionId"].get<std::uint64_t>(), 1u);
}

TEST_F(CameraMessagesTest, TheFirstDeviceBecomesTheSourceAndASecondIsRefused) {
  install_camera();
  const auto first = dispatch({{"type", "camera.status"}, {"active", true}, {"cameraPosition", "back"}});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], answer("phone", true, true, "back"));
  EXPECT_EQ(first[1]["desktopOnly"], true);
  EXPECT_EQ(first[1]["active"], true);
  EXPECT_EQ(first[1]["sourceDeviceId"], "p");
  EXPECT_EQ(first[1]["diagnostics"]["sourceActive"], true);

  // The second device is refused and, without a valid "capture", nothing follows.
  EXPECT_EQ(dispatch({{"type", "camera.status"}, {"active", true}}, "tablet"),
            (std::vector<json>{answer("tablet", false, false)}));
  const auto camera = find_camera_services(*app.subsystems).value();
  EXPECT_TRUE(camera.source->is_camera_source_device("phone"));

  // The source turning its camera off frees it, and the desktop hears of it.
  const auto off = dispatch({{"type", "camera.status"}, {"active", false}});
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0], answer("phone", false, true));
  EXPECT_EQ(off[1]["active"], false);
  EXPECT_EQ(off[1]["sourceDeviceId"], nullptr);
  EXPECT_FALSE(camera.source->camera_source_device_id());

  // A "camera.audio.status" from a device that is not the source changes nothing and is not answered.
  EXPECT_TRUE(dispatch({{"type", "camera.audio.status"}, {"sessionId", -1}}).empty());
}

TEST_F(CameraMessagesTest, ReleaseNoticeOnlyForTheSource) {
  install_camera();
  const auto camera = find_camera_services(*app.subsystems).value();
  release_device_camera(app, camera, "phone");
  EXPECT_TRUE(drain(rx).empty());
  ASSERT_TRUE(camera.source->claim_camera_source("phone"));
  release_device_camera(app, camera, "phone");
  EXPECT_EQ(drain(rx), (std::vector<json>{{{"type", "camera.status"}, {"desktopOnly", true}, {"active", false}}}));
}

}  // namespace
}  // namespace korvanet::camera
