#include "camera/camera_audio.hpp"

#include <gtest/gtest.h>

#include "camera/camera_source.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::camera {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// A frame of `size` bytes: 48 kHz, format 1/1, session id 7.
Bytes microphone_frame(std::size_t size) {
  Bytes frame(size, 0);
  const Bytes head = {0, 0, 0xbb, 0x80, 1, 1, 0, 0, 0, 0, 0, 7};
  std::copy(head.begin(), head.begin() + std::min(size, head.size()), frame.begin());
  return frame;
}

TEST(MicrophoneFrameTest, ChecksAndRefusals) {
  struct Case {
    const char* what;
    Bytes frame;
    bool valid;
    const char* refusal;
  };
  auto with = [](Bytes frame, std::size_t at, std::uint8_t value) {
    frame[at] = value;
    return frame;
  };
  const std::vector<Case> cases = {
      {"shortest", microphone_frame(14), true, "Microphone session is inactive"},
      {"longest", microphone_frame(1932), true, "Microphone session is inactive"},
      {"13 bytes", microphone_frame(13), false, "Invalid audio packet length"},
      {"1933 bytes", microphone_frame(1933), false, "Invalid audio packet length"},
      {"odd length", microphone_frame(15), false, "Unsupported audio format"},
      {"44100 Hz", with(with(microphone_frame(20), 2, 0xac), 3, 0x44), false, "Unsupported audio format"},
      {"format byte", with(microphone_frame(20), 5, 2), false, "Unsupported audio format"},
      {"reserved", with(microphone_frame(20), 7, 1), false, "Unsupported audio format"},
      {"no session id", with(microphone_frame(20), 11, 0), false, "Unsupported audio format"},
  };
  CameraAudio audio;
  for (const auto& c : cases) {
    EXPECT_EQ(valid_microphone_frame(c.frame), c.valid) << c.what;
    EXPECT_EQ(audio.queue_microphone_audio("phone", c.frame, 1), c.valid) << c.what;
    EXPECT_EQ(audio.deliver_microphone_frame("phone", c.frame, 1).error(), c.refusal) << c.what;
  }
  // A frame that waited more than 60 ms is dropped without a refusal.
  const auto now = std::chrono::steady_clock::now();
  const MicrophoneFrame fresh{"phone", microphone_frame(20), 1, now - kMicrophoneFrameLifetime};
  const MicrophoneFrame stale{"phone", microphone_frame(20), 1,
                              now - kMicrophoneFrameLifetime - std::chrono::milliseconds(1)};
  EXPECT_EQ(audio.take_microphone_frame(fresh, now), "Microphone session is inactive");
  EXPECT_EQ(audio.take_microphone_frame(stale, now), std::nullopt);
  EXPECT_EQ(audio.camera_audio_snapshot().microphonePackets, 0u);
}

class CameraAudioTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
    locked().paired_devices["desk"] = security::Device{"d", "Desk", "desktop", "t", {}, {}, {}};
    locked().connection_counts["phone"] = {1, 0};
  }
  CameraSourceState source{std::make_shared<CameraBridgeState>([] { return CameraExtensionDiagnostics{}; })};
  CameraAudio audio;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

TEST_F(CameraAudioTest, EnablingIsRefusedAndClearingDrawsANewSession) {
  EXPECT_EQ(audio.camera_audio_snapshot(), CameraAudioStatus{});
  // Not the streaming source.
  EXPECT_EQ(audio.configure_camera_audio_for_device(app, source, "p", true, false).error(),
            "Start this phone's Camera mode before enabling audio");
  source.claim_camera_source("phone");
  source.mark_camera_source_active("phone");
  EXPECT_EQ(audio.configure_camera_audio_for_device(app, source, "p", false, true).error(),
            "Complete Korvanet Audio setup before enabling microphone or speaker");
  EXPECT_TRUE(drain(rx).empty());

  const auto cleared = audio.configure_camera_audio_for_device(app, source, "p", false, false).value();
  EXPECT_NE(cleared.sessionId, 0u);
  EXPECT_FALSE(cleared.available);
  EXPECT_EQ(drain(rx), (std::vector<json>{{{"type", "camera.control"},
                                           {"targetToken", "phone"},
                                           {"action", "audio"},
                                           {"sessionId", cleared.sessionId},
                                           {"microphone", false},
                                           {"speaker", false}}}));
  EXPECT_EQ(serialize_camera_audio_status(cleared),
            R"({"available":false,"sessionId":)" + std::to_string(cleared.sessionId) +
                R"(,"microphone":false,"speaker":false,"microphoneReady":false,"speakerReady":false,)"
                R"("microphonePackets":0,"speakerPackets":0,"lastError":null})");

  EXPECT_EQ(audio.configure_camera_audio_for_device(app, source, "d", false, false).error(),
            "Choose a connected phone or tablet");
  locked().connection_counts.erase("phone");
  EXPECT_EQ(audio.configure_camera_audio_for_device(app, source, "p", false, false).error(),
            "Connect the phone before enabling audio");
}

TEST_F(CameraAudioTest, AudioSetupRefusals) {
  EXPECT_EQ(audio.run_camera_audio_setup(source).error(),
            "Automatic audio installation is not available on this platform");
  EXPECT_FALSE(audio_setup_running());
  source.claim_camera_source("phone");
  source.mark_camera_source_active("phone");
  EXPECT_EQ(audio.run_camera_audio_setup(source).error(),
            "Stop Camera mode before updating audio setup. Reopen video apps after setup finishes.");
  ASSERT_TRUE(try_begin_audio_setup());
  EXPECT_EQ(audio.run_camera_audio_setup(source).error(), "Audio setup is already running");
  EXPECT_TRUE(audio_setup_running());  // the flag stays with its holder
  EXPECT_EQ(audio.set_camera_audio_session("phone", true, false).error(),
            "Wait for audio setup to finish before starting microphone or speaker");
  EXPECT_TRUE(audio.set_camera_audio_session("phone", false, false));
  set_audio_setup_in_progress(false);
}

TEST_F(CameraAudioTest, TheSpeakerIsNeverReady) {
  std::atomic<bool> running{true};
  std::thread speaker([&] { run_speaker_sender(audio, running); });
  EXPECT_FALSE(audio.wait_for_speaker_ready());
  running = false;
  speaker.join();
}

}  // namespace
}  // namespace korvanet::camera
