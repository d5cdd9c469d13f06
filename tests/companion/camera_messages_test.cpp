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

// Headless mode: no camera at start; the first session or camera message makes it, and a device
// can then be the source. Nothing is made once the process is stopping.
TEST_F(CameraMessagesTest, ACameraWaitingForItsFirstUseIsMadeByTheFirstSessionOrCameraMessage) {
  enum class FirstUse { session, camera_status, audio_request, audio_status, after_stop };
  const struct {
    FirstUse first;
    bool made;
  } cases[] = {{FirstUse::session, true},
               {FirstUse::camera_status, true},
               {FirstUse::audio_request, true},
               {FirstUse::audio_status, true},
               {FirstUse::after_stop, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    auto subsystems = std::make_shared<Subsystems>();
    app.subsystems = subsystems;
    CameraInstallOptions options;
    options.component_status = [] { return CameraExtensionDiagnostics{}; };
    options.bridge_address.port(0);
    ASSERT_TRUE(install_camera_receiver_on_first_use(*subsystems, io, options));  // io runs only at the end
    EXPECT_FALSE(find_camera_services(*subsystems));
    // A release of a device asks nothing of a camera not made yet.
    camera_device_release()->on_session_ended(app, "phone", "connection");
    switch (c.first) {
      case FirstUse::session:
        ASSERT_TRUE(camera_session_start()->after_snapshot(app, "phone").value() == std::nullopt);
        break;
      case FirstUse::camera_status:
        EXPECT_EQ(dispatch({{"type", "camera.status"}, {"active", false}})[0], answer("phone", false, true));
        break;
      case FirstUse::audio_request:
        EXPECT_EQ(dispatch({{"type", "camera.audio.request"}, {"microphone", true}})[0]["message"],
                  "Start this phone's Camera mode before enabling audio");
        break;
      case FirstUse::audio_status:
        EXPECT_TRUE(dispatch({{"type", "camera.audio.status"}, {"sessionId", 4}}).empty());
        break;
      case FirstUse::after_stop:
        subsystems->stop();
        break;
    }
    EXPECT_EQ(find_camera_services(*subsystems).has_value(), c.first != FirstUse::after_stop);
    const auto first = dispatch({{"type", "camera.status"}, {"active", true}, {"cameraPosition", "back"}});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], answer("phone", c.made, c.made, "back"));
    EXPECT_EQ(find_camera_services(*subsystems).has_value(), c.made);
    if (c.made) {
      EXPECT_TRUE(find_camera_services(*subsystems)->source->is_camera_source_device("phone"));
    }
    // The bridge's tasks, cancelled, end on the runtime before the join waits for them.
    subsystems->stop();
    io.restart();
    io.run();
    subsystems->join();
  }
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
