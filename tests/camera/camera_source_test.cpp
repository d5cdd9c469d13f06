#include "camera/camera_source.hpp"

#include <gtest/gtest.h>

#include "camera/camera_audio.hpp"
#include "camera/install.hpp"
#include "camera/start_timeout.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::camera {
namespace {

using nlohmann::json;

CameraExtensionDiagnostics fixed_component_status() {
  CameraExtensionDiagnostics status;
  status.bundled = true;
  status.status = "readyToActivate";
  status.message = "Enable Korvanet Camera to make it available to camera applications.";
  return status;
}

std::shared_ptr<CameraSourceState> fresh_source() {
  return std::make_shared<CameraSourceState>(std::make_shared<CameraBridgeState>(fixed_component_status));
}

CameraCaptureSettings settings_with_rotation(std::uint32_t rotation) {
  auto settings = parse_camera_capture_settings(
      {{"position", "front"},
       {"width", 1280},
       {"height", 720},
       {"fps", 30},
       {"rotation", rotation},
       {"modes", {{{"position", "front"}, {"width", 1280}, {"height", 720}, {"frameRates", {30}}}}}});
  return settings.value();
}

TEST(CameraSourceTest, ClaimReleaseAndMarkFollowTheSource) {
  auto source = fresh_source();
  EXPECT_EQ(source->epoch(), 1u);
  EXPECT_TRUE(source->needs_key_frame());
  EXPECT_FALSE(source->camera_source_device_id());

  EXPECT_FALSE(source->release_camera_source("a"));  // nothing held: nothing changes
  EXPECT_FALSE(source->mark_camera_source_active("a"));
  EXPECT_EQ(source->epoch(), 1u);

  EXPECT_TRUE(source->claim_camera_source("a"));
  EXPECT_EQ(source->epoch(), 2u);
  EXPECT_EQ(source->camera_source_device_id(), "a");
  EXPECT_TRUE(source->is_camera_source_device("a"));
  EXPECT_FALSE(source->is_camera_source_device("b"));
  EXPECT_TRUE(source->mark_camera_source_active("a"));
  EXPECT_TRUE(source->source_active());

  // The current source claiming again changes nothing; another device is refused.
  EXPECT_TRUE(source->claim_camera_source("a"));
  EXPECT_FALSE(source->claim_camera_source("b"));
  EXPECT_EQ(source->epoch(), 2u);
  EXPECT_TRUE(source->source_active());
  EXPECT_FALSE(source->release_camera_source("b"));
  EXPECT_FALSE(source->mark_camera_source_active("b"));

  EXPECT_TRUE(source->release_camera_source("a"));
  EXPECT_EQ(source->epoch(), 3u);
  EXPECT_FALSE(source->source_active());
  EXPECT_TRUE(source->needs_key_frame());
  EXPECT_FALSE(source->camera_source_device_id());
  EXPECT_TRUE(source->claim_camera_source("b"));
  EXPECT_EQ(source->epoch(), 4u);
}

TEST(CameraSourceTest, ClaimClearsTheLastFrameAndTheRotation) {
  auto source = fresh_source();
  {
    auto receiver = source->bridge()->receiver->lock_or_fatal();
    receiver->lastResolution = std::pair{1280u, 720u};
    receiver->lastError = "decode failed";
    receiver->framesPublished = 7;
  }
  store_camera_capture_settings(*source->bridge(), "dev-a", settings_with_rotation(90), true);
  ASSERT_TRUE(source->claim_camera_source("a"));
  const auto snapshot = camera_diagnostics(*source);
  EXPECT_FALSE(snapshot.lastResolution);
  EXPECT_FALSE(snapshot.lastError);
  EXPECT_EQ(snapshot.sourceRotation, 0u);
  EXPECT_EQ(snapshot.framesPublished, 7u);  // counters only grow
  EXPECT_EQ(snapshot.sourceSettings.size(), 1u);
}

TEST(CameraSourceTest, SettingsAreKeptPerDeviceAndOnlyTheSourceTurnsThePicture) {
  auto source = fresh_source();
  store_camera_capture_settings(*source->bridge(), "dev-b", settings_with_rotation(180), false);
  EXPECT_EQ(camera_diagnostics(*source).sourceRotation, 0u);
  store_camera_capture_settings(*source->bridge(), "dev-a", settings_with_rotation(90), true);
  store_camera_capture_settings(*source->bridge(), "dev-a", settings_with_rotation(270), true);
  const auto snapshot = camera_diagnostics(*source);
  EXPECT_EQ(snapshot.sourceRotation, 270u);
  ASSERT_EQ(snapshot.sourceSettings.size(), 2u);
  EXPECT_EQ(snapshot.sourceSettings.at("dev-a").rotation, 270u);
  EXPECT_EQ(snapshot.sourceSettings.at("dev-b").rotation, 180u);
}

TEST(CameraSourceTest, PoisonedReceiverGivesTheDefaultSnapshotAndDropsSettings) {
  auto source = fresh_source();
  store_camera_capture_settings(*source->bridge(), "dev-a", settings_with_rotation(90), true);
  try {
    auto receiver = source->bridge()->receiver->lock_or_fatal();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  store_camera_capture_settings(*source->bridge(), "dev-b", settings_with_rotation(90), true);
  EXPECT_TRUE(source->claim_camera_source("a"));  // the source still changes
  const auto snapshot = camera_diagnostics(*source);
  EXPECT_FALSE(snapshot.isRunning);
  EXPECT_TRUE(snapshot.sourceSettings.empty());
  EXPECT_EQ(snapshot.sourceRotation, 0u);
  EXPECT_EQ(snapshot.zoomFactor, 1.0);
  EXPECT_EQ(snapshot.systemCamera, fixed_component_status());
}

TEST(CameraSourceTest, TheDecoderQueueHoldsSixAccessUnits) {
  auto source = fresh_source();
  for (std::size_t i = 0; i < kCameraQueueCapacity; ++i) {
    EXPECT_EQ(source->frame_queue().try_send({{0, 0, 1}, {}, source->epoch()}), SendOutcome::sent);
  }
  EXPECT_EQ(source->frame_queue().try_send({{0, 0, 1}, {}, source->epoch()}), SendOutcome::full);
  EXPECT_TRUE(source->take_decoder_queue());
  EXPECT_FALSE(source->take_decoder_queue());
}

TEST(CameraResolutionTest, NamesAndNumericForms) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::pair<const char*, Size> cases[] = {
      {"480p", std::pair{640u, 480u}},
      {"720p", std::pair{1280u, 720u}},
      {"1080p", std::pair{1920u, 1080u}},
      {"2160p", std::pair{3840u, 2160u}},
      {"4k", std::pair{3840u, 2160u}},
      {"4K", {}},
      {"720P", {}},
      {"1280X720", {}},
      {"1280x720", std::pair{1280u, 720u}},
      {"+1280x+720", std::pair{1280u, 720u}},
      {"4096x2", std::pair{4096u, 2u}},
      {"4098x2", {}},
      {"1280x1", {}},
      {"1280x721", {}},
      {"1279x720", {}},
      {"x720", {}},
      {"1280x", {}},
      {"+x720", {}},
      {"-1280x720", {}},
      {"1280x72a", {}},
      {"1280x720x2", {}},
      {"4294967296x720", {}},
      {"0x0", {}},
      {"", {}},
      {" 1280x720", {}},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(parse_camera_resolution(text), size) << text;
}

// A clock the test moves by hand: sleepers wake when their deadline is reached.
class ManualClock final : public TimeoutClock {
 public:
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const auto deadline = now_ + duration;
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    return now_ >= deadline;
  }
  void wait_for_sleepers(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ == count; });
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::milliseconds now_{0};
  int sleepers_ = 0;
};

class CameraTimeoutTest : public server::testing::ServerFixture {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CameraSourceState> source = fresh_source();
  CameraStartTimeouts timeouts{clock};
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();

  void start_and_let_pass(
      const std::string& token, const std::function<void()>& meanwhile = [] {}) {
    ASSERT_TRUE(timeouts.start(app, source, token));
    clock->wait_for_sleepers(1);
    clock->advance(std::chrono::milliseconds(14999));
    meanwhile();
    clock->advance(std::chrono::milliseconds(1));
    timeouts.join();
  }
};

TEST_F(CameraTimeoutTest, ASilentSourceIsReleasedAfterFifteenSeconds) {
  ASSERT_TRUE(source->claim_camera_source("tok-a"));
  start_and_let_pass("tok-a", [&] { EXPECT_TRUE(source->is_camera_source_device("tok-a")); });
  EXPECT_FALSE(source->camera_source_device_id());
  EXPECT_EQ(source->epoch(), 3u);
  EXPECT_TRUE(source->needs_key_frame());

  const auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json({{"type", "camera.control"}, {"targetToken", "tok-a"}, {"action", "stop"}}));
  EXPECT_EQ(sent[1]["type"], "camera.status");
  EXPECT_EQ(sent[1]["desktopOnly"], true);
  EXPECT_EQ(sent[1]["active"], false);
  EXPECT_EQ(sent[1]["error"], "camera_timeout");
  EXPECT_EQ(sent[1]["message"], "The phone or tablet did not start its camera. Keep Korvanet open and try again.");
  EXPECT_EQ(sent[1]["diagnostics"]["sourceActive"], false);
  EXPECT_EQ(sent[1]["diagnostics"]["systemCamera"]["status"], "readyToActivate");
}

TEST_F(CameraTimeoutTest, AStartedOrReclaimedSourceIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool still_source;
    std::uint64_t epoch_steps;
  };
  const Case cases[] = {
      {"became active", [&] { source->mark_camera_source_active("tok-a"); }, true, 0},
      {"released and claimed again",
       [&] {
         source->release_camera_source("tok-a");
         source->claim_camera_source("tok-a");
       },
       true, 2},
      {"released", [&] { source->release_camera_source("tok-a"); }, false, 1},
  };
  for (const auto& c : cases) {
    source = fresh_source();
    ASSERT_TRUE(source->claim_camera_source("tok-a"));
    const auto epoch = source->epoch();
    start_and_let_pass("tok-a", c.meanwhile);
    EXPECT_EQ(source->is_camera_source_device("tok-a"), c.still_source) << c.what;
    EXPECT_EQ(source->epoch(), epoch + c.epoch_steps) << c.what;
    EXPECT_TRUE(drain(rx).empty()) << c.what;
  }
}

TEST_F(CameraTimeoutTest, StoppingWakesASleepingTimeoutWithoutARelease) {
  ASSERT_TRUE(source->claim_camera_source("tok-a"));
  ASSERT_TRUE(timeouts.start(app, source, "tok-a"));
  clock->wait_for_sleepers(1);
  timeouts.stop();
  timeouts.join();
  EXPECT_TRUE(source->is_camera_source_device("tok-a"));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(timeouts.start(app, source, "tok-a"));
}

TEST(CameraInstallTest, TheReceiverObjectsAreRegisteredOnce) {
  boost::asio::io_context io;  // not run: the bridge never binds; outlives the workers
  server::Subsystems subsystems;
  CameraInstallOptions options;
  options.component_status = fixed_component_status;
  ASSERT_TRUE(install_camera_receiver(subsystems, io, options));
  const auto source = subsystems.find<CameraSourceState>();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->bridge(), subsystems.find<CameraBridgeState>());
  EXPECT_TRUE(subsystems.find<CameraStartTimeouts>());
  EXPECT_TRUE(subsystems.find<CameraAudio>());
  EXPECT_FALSE(install_camera_receiver(subsystems, io, options));
  subsystems.stop();
  subsystems.join();
}

}  // namespace
}  // namespace korvanet::camera
