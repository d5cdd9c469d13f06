#include "camera/diagnostics.hpp"

#include <gtest/gtest.h>

#include "camera/camera_source.hpp"

namespace korvanet::camera {
namespace {

CameraExtensionDiagnostics not_bundled() {
  CameraExtensionDiagnostics status;
  status.status = "notBundled";
  status.message =
      "Install the Korvanet Camera component from the desktop download to use this PC as a camera receiver.";
  return status;
}

TEST(CameraDiagnosticsTest, AnIdleReceiverInBothForms) {
  CameraSourceState source(std::make_shared<CameraBridgeState>(not_bundled));
  const auto snapshot = camera_diagnostics(source);
  const std::string system_camera_text =
      R"({"supported":true,"bundled":false,"available":false,"status":"notBundled","message":"Install the Korvanet )"
      R"(Camera component from the desktop download to use this PC as a camera receiver."})";
  EXPECT_EQ(serialize_camera_bridge_diagnostics(snapshot).value(),
            R"({"isRunning":true,"sourceActive":false,"sourceSettings":{},"sourceRotation":0,"sourceDeviceId":null,)"
            R"("connectedClients":0,"encodedPacketsReceived":0,"framesPublished":0,"decodeFailures":0,)"
            R"("recoveryRequests":0,"queueResets":0,"lastDecodeMs":0.0,"lastQueueMs":0.0,"bytesPublished":0,)"
            R"("lastResolution":null,"lastError":null,"zoomFactor":1.0,"torchEnabled":false,"torchLevel":1.0,)"
            R"("focusPoint":null,"audioMuted":false,"systemCamera":)" +
                system_camera_text + "}");
  EXPECT_EQ(camera_bridge_diagnostics_value(snapshot).dump(),
            R"({"audioMuted":false,"bytesPublished":0,"connectedClients":0,"decodeFailures":0,)"
            R"("encodedPacketsReceived":0,"focusPoint":null,"framesPublished":0,"isRunning":true,"lastDecodeMs":0.0,)"
            R"("lastError":null,"lastQueueMs":0.0,"lastResolution":null,"queueResets":0,"recoveryRequests":0,)"
            R"("sourceActive":false,"sourceDeviceId":null,"sourceRotation":0,"sourceSettings":{},"systemCamera":)"
            R"({"available":false,"bundled":false,"message":"Install the Korvanet Camera component from the desktop )"
            R"(download to use this PC as a camera receiver.","status":"notBundled","supported":true},)"
            R"("torchEnabled":false,"torchLevel":1.0,"zoomFactor":1.0})");
}

TEST(CameraDiagnosticsTest, AnActiveSourceInBothForms) {
  auto ready = [] {
    CameraExtensionDiagnostics status;
    status.bundled = true;
    status.available = true;
    status.status = "ready";
    status.message = "Korvanet Camera is available to camera applications.";
    return status;
  };
  CameraSourceState source(std::make_shared<CameraBridgeState>(ready));
  ASSERT_TRUE(source.claim_camera_source("tok-a"));
  ASSERT_TRUE(source.mark_camera_source_active("tok-a"));
  const nlohmann::json capture = {
      {"position", "back"},
      {"width", 1280},
      {"height", 720},
      {"fps", 30},
      {"rotation", 90},
      {"lensId", "wide"},
      {"modes", {{{"position", "back"}, {"width", 1280}, {"height", 720}, {"frameRates", {30}}, {"lensId", "wide"}}}}};
  store_camera_capture_settings(*source.bridge(), "dev-a", parse_camera_capture_settings(capture).value(), true);
  {
    auto receiver = source.bridge()->receiver->lock_or_fatal();
    receiver->encodedPacketsReceived = 12;
    receiver->framesPublished = 10;
    receiver->bytesPublished = 18432128;
    receiver->lastDecodeMs = 4.25;
    receiver->lastQueueMs = 1.5;
    receiver->lastResolution = std::pair{1280u, 720u};
    receiver->connectedClients = 1;
  }
  auto snapshot = camera_diagnostics(source);
  EXPECT_EQ(
      camera_bridge_diagnostics_value(snapshot).dump(),
      R"({"audioMuted":false,"bytesPublished":18432128,"connectedClients":1,"decodeFailures":0,)"
      R"("encodedPacketsReceived":12,"focusPoint":null,"framesPublished":10,"isRunning":true,"lastDecodeMs":4.25,)"
      R"("lastError":null,"lastQueueMs":1.5,"lastResolution":[1280,720],"queueResets":0,"recoveryRequests":0,)"
      R"("sourceActive":true,"sourceDeviceId":null,"sourceRotation":90,"sourceSettings":{"dev-a":{"fps":30,)"
      R"("height":720,"lensId":"wide","modes":[{"frameRates":[30],"height":720,"lensId":"wide","position":"back",)"
      R"("width":1280}],"position":"back","rotation":90,"screenSaver":false,"width":1280}},"systemCamera":)"
      R"({"available":true,"bundled":true,"message":"Korvanet Camera is available to camera applications.",)"
      R"("status":"ready","supported":true},"torchEnabled":false,"torchLevel":1.0,"zoomFactor":1.0})");
  // A UI result names the source's device.
  snapshot.sourceDeviceId = "dev-a";
  EXPECT_EQ(serialize_camera_bridge_diagnostics(snapshot).value(),
            R"({"isRunning":true,"sourceActive":true,"sourceSettings":{"dev-a":{"position":"back","width":1280,)"
            R"("height":720,"fps":30,"screenSaver":false,"rotation":90,"modes":[{"position":"back","width":1280,)"
            R"("height":720,"frameRates":[30],"lensId":"wide"}],"lensId":"wide"}},"sourceRotation":90,)"
            R"("sourceDeviceId":"dev-a","connectedClients":1,"encodedPacketsReceived":12,"framesPublished":10,)"
            R"("decodeFailures":0,"recoveryRequests":0,"queueResets":0,"lastDecodeMs":4.25,"lastQueueMs":1.5,)"
            R"("bytesPublished":18432128,"lastResolution":[1280,720],"lastError":null,"zoomFactor":1.0,)"
            R"("torchEnabled":false,"torchLevel":1.0,"focusPoint":null,"audioMuted":false,"systemCamera":)"
            R"({"supported":true,"bundled":true,"available":true,"status":"ready","message":"Korvanet Camera is )"
            R"(available to camera applications."}})");
}

TEST(CameraDiagnosticsTest, NumbersThatAreNotFiniteAndSetPointsAreWrittenAsTheyStand) {
  CameraBridgeDiagnostics d;
  d.lastDecodeMs = std::numeric_limits<double>::infinity();
  d.lastQueueMs = std::numeric_limits<double>::quiet_NaN();
  d.focusPoint = std::pair{0.5, 0.25};
  d.systemCamera.macosMajorVersion = 14;
  const auto value = camera_bridge_diagnostics_value(d);
  EXPECT_TRUE(value["lastDecodeMs"].is_null());
  EXPECT_TRUE(value["lastQueueMs"].is_null());
  EXPECT_EQ(value["focusPoint"].dump(), "[0.5,0.25]");
  const auto text = serialize_camera_bridge_diagnostics(d).value();
  EXPECT_NE(text.find(R"("lastDecodeMs":null,"lastQueueMs":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("systemCamera":{"macosMajorVersion":14,"supported":true)"), std::string::npos);
}

}  // namespace
}  // namespace korvanet::camera
