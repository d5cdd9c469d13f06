// The streamer end to end on this program's X screen: packets of the device's route decoded by
// ffprobe and ffmpeg (Debian's ffmpeg package).
#include <gtest/gtest.h>

#include "support/command_output.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/files.hpp"
#include "protocol/media_packet.hpp"
#include "second_screen/video_streamer.hpp"
#include "second_screen_capture/x_screen.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::second_screen {
namespace {

using namespace testing;
using korvanet::testing::command_output;

struct Collected {
  std::mutex mutex;
  std::vector<server::MediaPacket> packets;
};

TEST(VideoStreamer, StreamsTheMonitorAsDecodableH264) {
  Screen& s = screen();
  ASSERT_NE(s.display, nullptr);
  s.pointer_at(4000, 1500);  // on the virtual monitor, away from the primary one
  auto collected = std::make_shared<Collected>();
  auto sink = std::make_shared<const SessionVideoSink>([collected](server::SharedBytes bytes) {
    auto packet = server::decode_media_packet(*bytes);
    ASSERT_TRUE(packet);
    std::lock_guard lock(collected->mutex);
    collected->packets.push_back(std::move(*packet));
  });
  VideoStreamerHandle handle;
  ASSERT_TRUE(start_video_streamer(handle, 100, 640, 360, 30, 0, 0, sink));
  // The first picture shows the still pattern; then it moves.
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    std::lock_guard lock(collected->mutex);
    if (!collected->packets.empty()) break;
  }
  for (int step = 1; step <= 20; ++step) {
    s.paint_blocks(step * 24);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop_video_streamer(handle);
  EXPECT_FALSE(handle.running->load());

  std::vector<server::MediaPacket> packets;
  {
    std::lock_guard lock(collected->mutex);
    packets = collected->packets;
  }
  ASSERT_GE(packets.size(), 16u);
  korvanet::testing::TempDir dir;
  const auto stream = dir.path() / "stream.h264";
  {
    std::ofstream out(stream, std::ios::binary);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      EXPECT_EQ(p.sequence, i);
      EXPECT_EQ(p.kind, 3);
      const bool key = i % 15 == 0;  // 640x360 at 30 fps: a key frame every 15 pictures
      EXPECT_EQ(p.is_key_frame(), key) << i;
      EXPECT_EQ(p.subtype, key ? 1 : 0);
      EXPECT_EQ(p.flags, key ? 5 : 4);
      EXPECT_EQ(p.payload_length, p.payload.size());
      out.write(reinterpret_cast<const char*>(p.payload.data()), static_cast<std::streamsize>(p.payload.size()));
    }
  }
  const auto probe = nlohmann::json::parse(
      command_output("ffprobe -v error -show_streams -show_frames -of json " + stream.string()), nullptr, false);
  ASSERT_TRUE(probe.is_object());
  const auto& video = probe["streams"][0];
  EXPECT_EQ(video["width"], 640);
  EXPECT_EQ(video["height"], 360);
  EXPECT_EQ(video["color_range"], "tv");
  EXPECT_EQ(video["color_space"], "smpte170m");
  EXPECT_EQ(video["color_primaries"], "bt709");
  EXPECT_EQ(video["color_transfer"], "iec61966-2-1");
  ASSERT_EQ(probe["frames"].size(), packets.size());  // every access unit decodes
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(probe["frames"][i]["key_frame"], i % 15 == 0 ? 1 : 0) << i;
  }
  // The first picture against the still pattern, scaled as the capture scales it.
  const auto rgb = dir.path() / "first.rgb";
  command_output("ffmpeg -v error -i " + stream.string() + " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + rgb.string());
  auto decoded = platform::read_whole_file(rgb);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 640u * 360 * 3);
  double squared = 0;
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      const Rgb expected = block_colour(x * 3 + 1, y * 3 + 1);
      const std::uint8_t* got = decoded->data() + (std::size_t(y) * 640 + x) * 3;
      for (int c = 0; c < 3; ++c) {
        const double d = double(got[c]) - double(c == 0 ? expected.r : c == 1 ? expected.g : expected.b);
        squared += d * d;
      }
    }
  }
  const double mse = squared / (640.0 * 360 * 3);
  const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
  EXPECT_GT(psnr, 30.0);
  s.paint_blocks(0);
}

TEST(VideoStreamer, RestartBeginsAgainAtSequenceZero) {
  auto sequences = std::make_shared<std::vector<std::uint32_t>>();
  auto mutex = std::make_shared<std::mutex>();
  auto sink = std::make_shared<const SessionVideoSink>([sequences, mutex](server::SharedBytes bytes) {
    auto packet = server::decode_media_packet(*bytes);
    std::lock_guard lock(*mutex);
    sequences->push_back(packet->sequence);
  });
  VideoStreamerHandle handle;
  const auto wait_for = [&](std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(*mutex);
        if (sequences->size() >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  ASSERT_TRUE(start_video_streamer(handle, 100, 320, 180, 30, 0, 0, sink));
  wait_for(3);
  ASSERT_TRUE(start_video_streamer(handle, 100, 320, 180, 30, 0, 0, sink));  // the old thread ends first
  std::size_t restart_at = 0;
  {
    std::lock_guard lock(*mutex);
    restart_at = sequences->size();
  }
  wait_for(restart_at + 2);
  stop_video_streamer(handle);
  std::lock_guard lock(*mutex);
  ASSERT_GT(sequences->size(), restart_at);
  EXPECT_EQ((*sequences)[restart_at], 0u);
  for (std::size_t i = 1; i < restart_at; ++i) EXPECT_EQ((*sequences)[i], (*sequences)[i - 1] + 1);
}

TEST(VideoStreamer, MissingMonitorStopsAtOnce) {
  VideoStreamerHandle handle;
  auto sink =
      std::make_shared<const SessionVideoSink>([](server::SharedBytes) { ADD_FAILURE() << "no packet expected"; });
  ASSERT_TRUE(start_video_streamer(handle, 102, 640, 360, 30, 0, 0, sink));  // no second virtual monitor
  for (int i = 0; i < 100 && handle.running->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(handle.running->load());
  stop_video_streamer(handle);
}

}  // namespace
}  // namespace korvanet::second_screen
