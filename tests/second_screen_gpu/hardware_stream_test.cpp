// The streamer on the hardware path end to end: duplication of the primary monitor, the emulated
// driver's encoder, packets decoded by ffprobe, the five-second statistics line, and each fault
// that sends the stream on in software.
#include <gtest/gtest.h>

#include "support/command_output.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/display.hpp"
#include "protocol/media_packet.hpp"
#include "second_screen/display_records.hpp"
#include "second_screen/video_streamer.hpp"
#include "second_screen_gpu/gpu_screen.hpp"
#include "support/scoped_env.hpp"

namespace korvanet::second_screen {
namespace {

using namespace testing;
using korvanet::testing::command_output;
using Clock = std::chrono::steady_clock;

struct Collected {
  std::mutex mutex;
  std::vector<server::MediaPacket> packets;
  std::vector<server::MediaPacket> copy() {
    std::lock_guard lock(mutex);
    return packets;
  }
};

// Repaints the primary monitor a step further every 40 ms while it lives.
class Painter {
 public:
  explicit Painter(GpuScreen& screen)
      : thread_([this, &screen] {
          for (int phase = 1; !stop_.load(); ++phase) {
            screen.paint_primary(phase * 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
          }
        }) {}
  ~Painter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HardwareStream : public ::testing::Test {
 protected:
  GpuScreen& screen = gpu_screen();
  korvanet::testing::ScopedEnv backend{"KORVANET_WINDOWS_SECOND_SCREEN_BACKEND", "Hardware"};
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();
  std::shared_ptr<const SessionVideoSink> sink =
      std::make_shared<const SessionVideoSink>([collected = collected](server::SharedBytes bytes) {
        auto packet = server::decode_media_packet(*bytes);
        ASSERT_TRUE(packet);
        std::lock_guard lock(collected->mutex);
        collected->packets.push_back(std::move(*packet));
      });

  void SetUp() override {
    ASSERT_NE(screen.display, nullptr);
    screen.metrics(true);
  }
  void TearDown() override { screen.script(json::object()); }

  // Waits until `done` holds for the packets so far, or 20 s.
  template <class Done>
  bool wait_for(Done done) {
    const auto started = Clock::now();
    while (Clock::now() - started < std::chrono::seconds(20)) {
      if (done(collected->copy())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(HardwareStream, DecodesAndReportsEveryFiveSeconds) {
  screen.script({{"encoderTransforms", {json::object()}}});
  screen.take_journal("mf_input");
  VideoStreamerHandle handle;
  Clock::duration ran{};
  {
    Painter painter(screen);
    ASSERT_TRUE(start_video_streamer(handle, kPrimaryDisplayId, kPrimaryWidth, kPrimaryHeight, 30, 0, 0, sink));
    const auto started = Clock::now();
    const auto has_stats = [&] {
      for (const auto& line : screen.metrics())
        if (line.starts_with("GPU display 100: ")) return true;
      return false;
    };
    // The first report and 30 frames, however long a loaded machine takes for them.
    while ((!has_stats() || collected->copy().size() < 30) && Clock::now() - started < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop_video_streamer(handle);
    ran = Clock::now() - started;
  }
  const auto lines = screen.metrics();
  const std::vector<std::string> expected_start = {
      "Windows display 100: hardware H.264 started at 640x360 30 Hz",
      "DXGI display 100 active: 640x360 at 60/1 Hz",
  };
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected_start);
  EXPECT_TRUE(lines[2].starts_with("Hardware H.264 SPS 640x360: 67")) << lines[2];
  std::size_t stats = 0;
  for (const auto& line : lines) {
    if (!line.starts_with("GPU display 100: ")) continue;
    ++stats;
    EXPECT_NE(line.find(" fps, unchanged "), std::string::npos) << line;
    EXPECT_NE(line.find(" ms, overwritten "), std::string::npos) << line;
  }
  // One report each five seconds of the run.
  EXPECT_GE(stats, 1u);
  EXPECT_LE(stats, 1u + static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(ran).count() / 5));
  EXPECT_EQ(lines.back(), "Windows display 100: hardware H.264 stopped; running=false, capture_done=true");
  for (const auto& line : lines) EXPECT_EQ(line.find("software"), std::string::npos) << line;

  const auto packets = collected->copy();
  ASSERT_GE(packets.size(), 30u);
  // One frame in flight: each input came out as one packet before the next went in.
  const auto inputs = screen.take_journal("mf_input");
  ASSERT_EQ(inputs.size(), packets.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i]["time"], 333'333 * std::int64_t(i));
  korvanet::testing::TempDir dir;
  const auto stream = dir.path() / "stream.h264";
  {
    std::ofstream out(stream, std::ios::binary);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      EXPECT_EQ(p.sequence, i);
      EXPECT_EQ(p.kind, 3);
      const bool key = i % 15 == 0;  // 30 fps: the encoder's key frames every 15 pictures
      EXPECT_EQ(p.is_key_frame(), key) << i;
      EXPECT_EQ(p.flags, key ? 5 : 4);
      out.write(reinterpret_cast<const char*>(p.payload.data()), static_cast<std::streamsize>(p.payload.size()));
    }
  }
  const auto probe = json::parse(
      command_output("ffprobe -v error -show_streams -show_frames -of json " + stream.string()), nullptr, false);
  ASSERT_TRUE(probe.is_object());
  const auto& video = probe["streams"][0];
  EXPECT_EQ(video["width"], kPrimaryWidth);
  EXPECT_EQ(video["height"], kPrimaryHeight);
  EXPECT_EQ(video["profile"], "Constrained Baseline");
  EXPECT_EQ(video["color_primaries"], "bt709");
  EXPECT_EQ(video["color_space"], "bt709");
  ASSERT_EQ(probe["frames"].size(), packets.size());  // every access unit decodes
}

TEST_F(HardwareStream, OtherSizeStreamsOnTheHardwarePathWithGdiCapture) {
  screen.script({{"encoderTransforms", {json::object()}}});
  VideoStreamerHandle handle;
  Painter painter(screen);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_video_streamer(handle, kPrimaryDisplayId, 320, 180, 30, 0, 0, sink));
  const bool streamed = wait_for([](const auto& packets) { return packets.size() >= 10; });
  stop_video_streamer(handle);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(streamed);
  EXPECT_NE(err.find("[korvanet-streamer] DXGI unavailable; using GDI capture: DXGI capture requires native size; "
                     "monitor is 640x360, stream is 320x180\n"),
            std::string::npos)
      << err;
  const auto packets = collected->copy();
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].sequence, i);  // never restarted
  const auto lines = screen.metrics();
  EXPECT_EQ(lines.back(), "Windows display 100: hardware H.264 stopped; running=false, capture_done=true");
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("software") != l.npos; }), 0);
}

// A device asking for more than the encoders take, or less, streams on either path at a size
// they take, with the shape it asked for.
TEST_F(HardwareStream, OutsizedRequestsStreamAtASizeTheEncoderTakes) {
  struct Case {
    const char* backend;
    std::uint32_t width, height;
    std::string started;
    int frame_width, frame_height;
  };
  const std::vector<Case> cases = {
      {"hardware", 16384, 16384, "Windows display 100: hardware H.264 started at 2160x2160 30 Hz", 2160, 2160},
      {"software", 16384, 16384, "Windows display 100: software H.264 started at 2160x2160 30 Hz", 2160, 2160},
      {"software", 16384, 4, "Windows display 100: software H.264 started at 3840x16 30 Hz", 3840, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started);
    korvanet::testing::ScopedEnv chosen{"KORVANET_WINDOWS_SECOND_SCREEN_BACKEND", c.backend};
    screen.script({{"encoderTransforms", {json::object()}}});
    screen.metrics(true);
    {
      std::lock_guard lock(collected->mutex);
      collected->packets.clear();
    }
    VideoStreamerHandle handle;
    Painter painter(screen);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_video_streamer(handle, kPrimaryDisplayId, c.width, c.height, 30, 0, 0, sink));
    const bool streamed = wait_for([](const auto& packets) { return packets.size() >= 3; });
    stop_video_streamer(handle);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(streamed);
    EXPECT_NE(err.find(fmt::format("[korvanet-streamer] Requested {}x{} is not a size the encoder takes; streaming "
                                   "{}x{}\n",
                                   c.width, c.height, c.frame_width, c.frame_height)),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    const auto lines = screen.metrics();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.started), lines.end());
    korvanet::testing::TempDir dir;
    const auto stream = dir.path() / "stream.h264";
    {
      std::ofstream out(stream, std::ios::binary);
      for (const auto& p : collected->copy())
        out.write(reinterpret_cast<const char*>(p.payload.data()), static_cast<std::streamsize>(p.payload.size()));
    }
    const auto probe =
        json::parse(command_output("ffprobe -v error -show_streams -of json " + stream.string()), nullptr, false);
    ASSERT_TRUE(probe.is_object());
    EXPECT_EQ(probe["streams"][0]["width"], c.frame_width);
    EXPECT_EQ(probe["streams"][0]["height"], c.frame_height);
  }
}

// The sequence numbers start again at 0 when the stream goes on in software.
bool restarted_in_software(const std::vector<server::MediaPacket>& packets, std::size_t software_packets) {
  for (std::size_t i = 1; i < packets.size(); ++i) {
    if (packets[i].sequence == 0) return packets.size() - i >= software_packets;
  }
  return false;
}

TEST_F(HardwareStream, FaultsGoOnInSoftware) {
  struct Case {
    const char* name;
    json members;
    std::string streamer_line;
    std::string metrics_line;
    bool hardware_packets;
  };
  const std::string failed = "Hardware H.264 failed; using software: ";
  const std::vector<Case> cases = {
      {"no need-input in time",
       {{"encoderTransforms", {{{"stallInputAt", 4}}}}},
       failed + "Hardware H.264 encoder timed out waiting for event 601",
       "Windows display 100: hardware H.264 failed: Hardware H.264 encoder timed out waiting for event 601",
       true},
      {"failed output",
       {{"encoderTransforms", {{{"outputErrorAt", 3}, {"outputError", "0x80004005"}}}}},
       failed + "The operation failed for an unspecified reason. (0x80004005)",
       "Windows display 100: hardware H.264 failed: The operation failed for an unspecified reason. (0x80004005)",
       true},
      {"lost access that never recovers",
       {{"encoderTransforms", {json::object()}}, {"duplication", {{"accessLostAfter", 3}, {"failedReopens", 1000}}}},
       failed + "DXGI recovery failed after 60 attempts: DXGI duplication failed: The desktop duplication resource "
                "is not currently available. (0x887A0022)",
       "Windows display 100: hardware H.264 failed: DXGI recovery failed after 60 attempts: DXGI duplication failed: "
       "The desktop duplication resource is not currently available. (0x887A0022)",
       true},
      {"output type refused also without the colour attributes",
       {{"encoderTransforms", {{{"outputTypeError", "0xC00D36B4"}}}}},
       "Hardware H.264 unavailable; using software: No Windows hardware H.264 encoder accepted BGRA frames",
       "Windows display 100: hardware H.264 unavailable: No Windows hardware H.264 encoder accepted BGRA frames",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screen.script(c.members);
    screen.metrics(true);
    {
      std::lock_guard lock(collected->mutex);
      collected->packets.clear();
    }
    VideoStreamerHandle handle;
    Painter painter(screen);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_video_streamer(handle, kPrimaryDisplayId, kPrimaryWidth, kPrimaryHeight, 30, 0, 0, sink));
    const bool continued = wait_for([&](const std::vector<server::MediaPacket>& packets) {
      return c.hardware_packets ? restarted_in_software(packets, 5) : packets.size() >= 5;
    });
    stop_video_streamer(handle);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(continued);
    EXPECT_NE(err.find("[korvanet-streamer] " + c.streamer_line + "\n"), std::string::npos) << err;
    const auto lines = screen.metrics();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.metrics_line), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Windows display 100: software H.264 started at 640x360 30 Hz"),
              lines.end());
    // The software packets begin with a key frame at sequence 0 and count on from there.
    const auto packets = collected->copy();
    std::size_t first_software = 0;
    for (std::size_t i = 1; c.hardware_packets && i < packets.size(); ++i) {
      if (packets[i].sequence == 0) {
        first_software = i;
        break;
      }
    }
    ASSERT_LT(first_software, packets.size());
    EXPECT_TRUE(packets[first_software].is_key_frame());
    for (std::size_t i = first_software; i < packets.size(); ++i) EXPECT_EQ(packets[i].sequence, i - first_software);
  }
}

TEST_F(HardwareStream, ModeChangeWhileStreamingGoesOnInSoftware) {
  screen.script({{"encoderTransforms", {json::object()}}});
  VideoStreamerHandle handle;
  Painter painter(screen);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_video_streamer(handle, kPrimaryDisplayId, kPrimaryWidth, kPrimaryHeight, 30, 0, 0, sink));
  ASSERT_TRUE(wait_for([](const auto& packets) { return packets.size() >= 3; }));
  auto& displays = platform::displays();
  ASSERT_EQ(displays.change_display_settings("\\\\.\\DISPLAY1", platform::DisplayMode{0, 0, 800, 600}, 0),
            platform::kChangeSuccessful);
  const bool continued = wait_for([](const auto& packets) { return restarted_in_software(packets, 3); });
  stop_video_streamer(handle);
  ASSERT_EQ(displays.change_display_settings("\\\\.\\DISPLAY1",
                                             platform::DisplayMode{0, 0, kPrimaryWidth, kPrimaryHeight}, 0),
            platform::kChangeSuccessful);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(continued);
  EXPECT_NE(err.find("[korvanet-streamer] Hardware H.264 failed; using software: DXGI recovery failed after 60 "
                     "attempts: DXGI capture requires native size; monitor is 800x600, stream is 640x360\n"),
            std::string::npos)
      << err;
  const auto lines = screen.metrics();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Windows display 100: hardware H.264 stopped; running=true, capture_done=true"),
            lines.end());
}

}  // namespace
}  // namespace korvanet::second_screen
