#include "camera/camera_control.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/server_fixture.hpp"

namespace korvanet::camera {
namespace {

using nlohmann::json;

class CameraControlTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    locked().paired_devices["desk"] = security::Device{"d", "Desk", "desktop", "t", {}, {}, {}};
    locked().paired_devices["berry"] = security::Device{"b", "Berry", "blackberry", "t", {}, {}, {}};
    locked().connection_counts["phone"] = {1, 0};
    locked().connection_counts["desk"] = {1, 0};
    locked().connection_counts["berry"] = {1, 0};
  }
  void TearDown() override {
    camera.timeouts->stop();
    camera.timeouts->join();
    set_audio_setup_in_progress(false);
  }

  CameraRequest request(bool start = true) {
    CameraRequest r;
    r.device_id = "p";
    r.start = start;
    r.position = "front";
    r.resolution = "720p";
    return r;
  }

  CameraServices camera = [] {
    auto bridge = std::make_shared<CameraBridgeState>([] { return CameraExtensionDiagnostics{}; });
    return CameraServices{bridge, std::make_shared<CameraSourceState>(bridge), std::make_shared<CameraStartTimeouts>(),
                          std::make_shared<CameraAudio>()};
  }();
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

TEST_F(CameraControlTest, ChecksThatTheCommandCannotReach) {
  auto bad = request();
  bad.resolution = "1281x720";
  EXPECT_EQ(configure_camera_for_device(app, camera, bad).error(), "Invalid camera resolution");
  set_audio_setup_in_progress(true);
  EXPECT_EQ(configure_camera_for_device(app, camera, request()).error(),
            "Wait for audio setup to finish before starting Camera mode");
  EXPECT_TRUE(drain(rx).empty());
  // A stop is not held up by the audio setup.
  EXPECT_TRUE(configure_camera_for_device(app, camera, request(false)));
  for (const char* id : {"d", "b"}) {
    set_audio_setup_in_progress(false);
    auto other = request();
    other.device_id = id;
    EXPECT_EQ(configure_camera_for_device(app, camera, other).error(), "Choose a paired phone or tablet for Camera");
  }
}

TEST_F(CameraControlTest, FrameRateAndLensBounds) {
  struct Case {
    std::uint32_t fps;
    std::optional<std::string> lens;
    bool passes;
  };
  const std::vector<Case> cases = {{0, {}, false},
                                   {1, {}, true},
                                   {240, {}, true},
                                   {241, {}, false},
                                   {30, "", false},
                                   {30, std::string(256, 'l'), true},
                                   {30, std::string(257, 'l'), false}};
  for (const auto& c : cases) {
    auto r = request(false);  // a stop passes the same checks and claims nothing
    r.fps = c.fps;
    r.lens_id = c.lens;
    EXPECT_EQ(static_cast<bool>(configure_camera_for_device(app, camera, r)), c.passes) << c.fps;
  }
}

TEST_F(CameraControlTest, TheControlMessageCarriesTheRequestAsGiven) {
  auto r = request();
  r.zoom = std::nan("");
  r.lens_id = "wide";
  ASSERT_EQ(configure_camera_for_device(app, camera, r).error(), "Start Camera once to discover this device's lenses");
  r.lens_id.reset();
  r.stabilization_policy = "maximum";
  ASSERT_TRUE(configure_camera_for_device(app, camera, r));
  EXPECT_EQ(drain(rx), (std::vector<json>{{{"type", "camera.control"},
                                           {"targetToken", "phone"},
                                           {"action", "start"},
                                           {"cameraPosition", "front"},
                                           {"resolution", "720p"},
                                           {"fps", 30},
                                           {"screenSaver", false},
                                           {"cameraLensId", nullptr},
                                           {"stabilizationPolicy", "maximum"},
                                           {"enabled", false},
                                           {"factor", nullptr}}}));
  // Claimed again by the same device: a new start; the status names the paired device, not the token.
  ASSERT_TRUE(configure_camera_for_device(app, camera, r));
  EXPECT_EQ(collect_camera_status(app, camera).sourceDeviceId, "p");
  EXPECT_FALSE(collect_camera_status(app, camera).sourceActive);
  // A stop frees the source; a stop of a device that is not the source still tells it to stop.
  ASSERT_TRUE(configure_camera_for_device(app, camera, request(false)));
  EXPECT_FALSE(camera.source->camera_source_device_id());
  (void)drain(rx);
  ASSERT_TRUE(configure_camera_for_device(app, camera, request(false)));
  const auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["action"], "stop");
}

}  // namespace
}  // namespace korvanet::camera
