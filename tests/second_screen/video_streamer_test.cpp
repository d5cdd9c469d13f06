#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/emulated/display_model.hpp"
#include "protocol/media_packet.hpp"
#include "second_screen/software_encoder.hpp"
#include "second_screen/video_streamer.hpp"

namespace korvanet::second_screen {
namespace {

using nlohmann::json;

// Whatever a device asks for, the frame is one the encoder takes: at most 3840x2160 either way
// round, at least 16 a side, even, and of the asked shape as far as those allow.
TEST(StreamValues, FrameSizeIsOneTheEncoderTakes) {
  struct Case {
    std::uint32_t width, height;
    FrameSize frame;
  };
  const std::vector<Case> cases = {
      {1920, 1080, {1920, 1080}}, {1081, 1081, {1080, 1080}},
      {2388, 1668, {2388, 1668}}, {3840, 2160, {3840, 2160}},
      {2160, 3840, {2160, 3840}}, {16384, 16384, {2160, 2160}},
      {7680, 4320, {3840, 2160}}, {4320, 7680, {2160, 3840}},
      {4000, 3000, {2880, 2160}}, {3842, 2160, {3840, 2158}},
      {16384, 2, {3840, 16}},     {1081, 3, {1080, 16}},
      {0, 0, {16, 16}},           {2, 2, {16, 16}},
      {17, 15, {16, 16}},         {4294967295u, 4294967295u, {2160, 2160}},
  };
  for (const auto& c : cases) {
    const auto frame = stream_frame_size(c.width, c.height);
    EXPECT_EQ(frame, c.frame) << c.width << "x" << c.height << " gave " << frame.width << "x" << frame.height;
  }
}

TEST(StreamValues, DerivedFromTheRequest) {
  struct Rate {
    std::uint32_t in, out;
  };
  for (const Rate r : {Rate{0, 60}, Rate{120, 60}, Rate{60, 60}, Rate{59, 59}, Rate{1, 1}})
    EXPECT_EQ(streamed_framerate(r.in), r.out) << r.in;
  struct Stream {
    std::uint32_t width, height, fps;
    std::uint32_t bitrate, software_rate, software_bitrate, key_interval;
  };
  const std::vector<Stream> streams = {
      {1280, 720, 30, 6'912'000, 30, 6'912'000, 15},  {1920, 1080, 60, 24'000'000, 30, 15'552'000, 15},
      {640, 480, 30, 4'000'000, 30, 4'000'000, 15},   {1280, 624, 60, 11'980'800, 60, 11'980'800, 30},
      {1280, 720, 60, 13'824'000, 30, 6'912'000, 15}, {2388, 1668, 60, 24'000'000, 30, 24'000'000, 15},
      {2, 2, 1, 4'000'000, 1, 4'000'000, 1},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + "@" + std::to_string(s.fps));
    EXPECT_EQ(stream_bitrate(s.width, s.height, s.fps), s.bitrate);
    const auto rate = software_fps(s.width, s.height, s.fps);
    EXPECT_EQ(rate, s.software_rate);
    EXPECT_EQ(stream_bitrate(s.width, s.height, rate), s.software_bitrate);
    EXPECT_EQ(key_frame_interval(rate), s.key_interval);
  }
  for (std::uint32_t fps : {1u, 2u, 3u}) EXPECT_EQ(key_frame_interval(fps), 1u);
}

json adapter(const char* id, const char* name) {
  return {{"deviceName", "\\\\.\\DISPLAY9"}, {"adapterId", id}, {"description", name}};
}

TEST(StreamBackend, SettingThenAdapters) {
  const json intel = adapter("PCI\\VEN_8086&DEV_9A49", "Intel(R) Iris(R) Xe Graphics");
  const json nvidia = adapter("PCI\\VEN_10DE&DEV_2484", "NVIDIA GeForce RTX 3070");
  const json amd_by_id = adapter("pci\\ven_1002&dev_73bf", "Display adapter");
  const json radeon_by_name = adapter("", "AMD Radeon RX 6800");
  const json intel_by_name = adapter("", "intel uhd graphics");
  const json basic = adapter("ROOT\\BasicDisplay", "Microsoft Basic Display Adapter");
  const BackendChoice software{Backend::software, "software backend requested"};
  const BackendChoice hardware{Backend::hardware, ""};
  const BackendChoice intel_only{Backend::software, "Intel-only graphics: using the software compatibility backend"};
  struct Case {
    std::optional<std::string> setting;
    std::vector<json> adapters;
    BackendChoice expected;
  };
  const std::vector<Case> cases = {
      {"software", {nvidia}, software},      {"SoftWare", {nvidia}, software},
      {" software", {intel}, intel_only},  // a blank makes it another word: the adapters decide
      {"HARDWARE", {intel}, hardware},       {std::nullopt, {intel, nvidia}, hardware},
      {std::nullopt, {intel}, intel_only},   {std::nullopt, {intel_by_name, intel}, intel_only},
      {std::nullopt, {amd_by_id}, hardware}, {std::nullopt, {radeon_by_name, intel}, hardware},
      {std::nullopt, {basic}, hardware},     {"", {}, hardware},
  };
  for (const auto& c : cases) {
    // The adapters without monitors stand in for the whole list (one monitor needs its own adapter).
    const json desktop = {
        {"monitors", {{{"width", 1920}, {"height", 1080}, {"primary", true}, {"adapter", "Monitor"}}}},
        {"displayAdapters", c.adapters}};
    platform::emulated::DisplayModel displays(desktop);
    EXPECT_EQ(choose_backend(c.setting, displays), c.expected)
        << c.setting.value_or("<unset>") << " " << c.adapters.size();
  }
}

TEST(VideoPacket, KeyAndDeltaFrames) {
  std::vector<std::vector<std::uint8_t>> sent;
  const SessionVideoSink sink = [&](server::SharedBytes bytes) { sent.push_back(*bytes); };
  const auto before = server::media_clock_us();
  send_video_packet(sink, {0, 0, 0, 1, 0x65, 9}, true, 0);
  send_video_packet(sink, {0, 0, 0, 1, 0x41}, false, 1);
  ASSERT_EQ(sent.size(), 2u);
  auto key = server::decode_media_packet(sent[0]);
  ASSERT_TRUE(key);
  EXPECT_EQ(std::tuple(key->kind, key->subtype, key->flags, key->payload_length, key->sequence),
            std::tuple(std::uint8_t{3}, std::uint8_t{1}, std::uint16_t{5}, 6u, 0u));
  EXPECT_GE(key->timestamp_us, before);
  EXPECT_EQ(sent[0].size(), 24u + 6);
  auto delta = server::decode_media_packet(sent[1]);
  ASSERT_TRUE(delta);
  EXPECT_EQ(std::tuple(delta->subtype, delta->flags, delta->sequence),
            std::tuple(std::uint8_t{0}, std::uint16_t{4}, 1u));
}

// One BGRX frame of a single colour.
std::vector<std::uint8_t> solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b) {
  std::vector<std::uint8_t> frame(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < frame.size(); i += 4) {
    frame[i] = b;
    frame[i + 1] = g;
    frame[i + 2] = r;
    frame[i + 3] = 0xFF;
  }
  return frame;
}

TEST(ColourConversion, WorkedExamples) {
  struct Case {
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
  };
  const std::vector<Case> cases = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {255, 0, 0, 81, 90, 239},
      {0, 255, 0, 144, 54, 34},       {0, 0, 255, 40, 239, 110}, {128, 128, 128, 126, 128, 128},
  };
  // 2 wide takes the plain loop, 66 wide the vector steps and a tail.
  for (const std::uint32_t width : {2u, 66u}) {
    for (const auto& c : cases) {
      const auto frame = solid(width, 2, c.r, c.g, c.b);
      std::vector<std::uint8_t> i420(width * 3);
      convert_bgrx_to_i420(frame, width, 2, i420);
      std::vector<std::uint8_t> expected(width * 2, c.y);
      expected.insert(expected.end(), width / 2, c.u);
      expected.insert(expected.end(), width / 2, c.v);
      EXPECT_EQ(i420, expected) << width << " wide, " << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
  // Truncated averages: a block of one red and three black pixels has R = 255 / 4 = 63.
  std::vector<std::uint8_t> mixed = solid(2, 2, 0, 0, 0);
  mixed[2] = 255;
  std::vector<std::uint8_t> i420(6);
  convert_bgrx_to_i420(mixed, 2, 2, i420);
  EXPECT_EQ(i420, (std::vector<std::uint8_t>{81, 16, 16, 16, ((-38 * 63) >> 8) + 128, ((112 * 63) >> 8) + 128}));
}

TEST(ColourConversion, MatchesTheFormulaOnEveryPixel) {
  struct Size {
    std::uint32_t width, height;
  };
  // Odd half-width rows, tails past any vector width, and a full 1080p row pair.
  for (const auto [width, height] : {Size{2, 2}, Size{38, 6}, Size{130, 4}, Size{1920, 2}}) {
    std::vector<std::uint8_t> frame(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 37 + (i >> 5));
    std::vector<std::uint8_t> i420(std::size_t{width} * height * 3 / 2);
    convert_bgrx_to_i420(frame, width, height, i420);
    const auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
      return int{frame[(std::size_t{y} * width + x) * 4 + c]};
    };
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        ASSERT_EQ(i420[y * width + x], ((66 * px(x, y, 2) + 129 * px(x, y, 1) + 25 * px(x, y, 0)) >> 8) + 16)
            << width << "x" << height << " at " << x << "," << y;
    for (std::uint32_t y = 0; y < height / 2; ++y) {
      for (std::uint32_t x = 0; x < width / 2; ++x) {
        int sum[3] = {};
        for (int c = 0; c < 3; ++c)
          sum[c] =
              (px(2 * x, 2 * y, c) + px(2 * x + 1, 2 * y, c) + px(2 * x, 2 * y + 1, c) + px(2 * x + 1, 2 * y + 1, c)) >>
              2;
        const std::size_t at = y * (width / 2) + x;
        ASSERT_EQ(i420[width * height + at],
                  static_cast<std::uint8_t>(((112 * sum[0] - 74 * sum[1] - 38 * sum[2]) >> 8) + 128))
            << width << "x" << height << " at " << x << "," << y;
        ASSERT_EQ(i420[width * height * 5 / 4 + at],
                  static_cast<std::uint8_t>(((112 * sum[2] - 94 * sum[1] - 18 * sum[0]) >> 8) + 128))
            << width << "x" << height << " at " << x << "," << y;
      }
    }
  }
}

// The NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 3;
    }
  }
  return types;
}

TEST(SoftwareEncoder, FirstPictureIsAnIdrWithItsParameterSets) {
  auto encoder = create_software_encoder(4'000'000, 30);
  ASSERT_TRUE(encoder) << encoder.error();
  const auto frame = solid(320, 240, 30, 120, 200);
  auto first = encode_software_frame(**encoder, frame, 320, 240, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->key_frame);
  const auto types = nal_types(first->access_unit);
  EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + std::min<std::size_t>(3, types.size())),
            (std::vector<int>{7, 8, 5}));
  auto second = encode_software_frame(**encoder, frame, 320, 240, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->key_frame);
  auto forced = encode_software_frame(**encoder, frame, 320, 240, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->key_frame);
}

TEST(SoftwareEncoder, PicturesConvertedAheadEncodeAlike) {
  // The streamer converts on the capture thread and encodes the I420 frame: the access units must be
  // those of converting in the encoder.
  constexpr std::uint32_t kWidth = 320, kHeight = 240;
  auto whole = create_software_encoder(4'000'000, 30);
  auto ahead = create_software_encoder(4'000'000, 30);
  ASSERT_TRUE(whole && ahead);
  std::vector<std::uint8_t> i420(kWidth * kHeight * 3 / 2);
  for (int n = 0; n < 6; ++n) {
    std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 4);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + n * 13 + (i >> 9));
    auto expected = encode_software_frame(**whole, frame, kWidth, kHeight, n % 3 == 0);
    convert_bgrx_to_i420(frame, kWidth, kHeight, i420);
    auto got = encode_software_i420(**ahead, i420, kWidth, kHeight, n % 3 == 0);
    ASSERT_TRUE(expected && got) << n;
    EXPECT_EQ(got->key_frame, expected->key_frame) << n;
    EXPECT_EQ(got->access_unit, expected->access_unit) << n;
  }
}

TEST(SoftwareEncoder, LargestAndSmallestFramesInEitherOrientation) {
  struct Case {
    std::uint32_t width, height;
    bool encodes;
  };
  for (const Case c : {Case{3840, 2160, true}, Case{2160, 3840, true}, Case{3842, 2160, false}, Case{2162, 3840, false},
                       Case{16, 16, true}, Case{16, 3840, true}}) {
    auto encoder = create_software_encoder(24'000'000, 30);
    ASSERT_TRUE(encoder);
    const std::vector<std::uint8_t> frame(std::size_t{c.width} * c.height * 4, 0x40);
    auto picture = encode_software_frame(**encoder, frame, c.width, c.height, true);
    EXPECT_EQ(picture.has_value(), c.encodes) << c.width << "x" << c.height;
    if (!c.encodes) {
      EXPECT_EQ(picture.error(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
      EXPECT_FALSE(encode_software_frame(**encoder, frame, c.width, c.height, false));  // every frame alike
    }
  }
}

// A failure repeated on every frame is news once; another reason, or the same one after video
// flowed again, is news again.
TEST(VideoTrouble, ARepeatedFailureIsNewsOnce) {
  VideoTrouble trouble;
  EXPECT_FALSE(trouble.clear());
  std::size_t news = 0;
  for (int frame = 0; frame < 53; ++frame) news += trouble.report("Windows H.264 encode failed: EncodeFrame (4)");
  EXPECT_EQ(news, 1u);
  EXPECT_EQ(trouble.reason(), "Windows H.264 encode failed: EncodeFrame (4)");
  EXPECT_TRUE(trouble.report("Windows H.264 encode failed: EncodeFrame (1)"));
  EXPECT_EQ(trouble.clear(), "Windows H.264 encode failed: EncodeFrame (1)");
  EXPECT_FALSE(trouble.reason());
  EXPECT_FALSE(trouble.clear());
  EXPECT_TRUE(trouble.report("Windows H.264 encode failed: EncodeFrame (1)"));
}

// A handle whose thread lock is poisoned starts no thread: none could be joined by a stop.
TEST(VideoStreamerHandle, PoisonedThreadLockStartsNoThread) {
  VideoStreamerHandle handle;
  try {
    auto guard = handle.thread.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto sink = std::make_shared<const SessionVideoSink>([](server::SharedBytes) {});
  auto started = start_video_streamer(handle, 100, 640, 360, 30, 0, 0, sink);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Video streamer thread lock poisoned");
  EXPECT_FALSE(handle.running->load());
  EXPECT_EQ(sink.use_count(), 1);  // no thread holds a share of the sink
  EXPECT_EQ(handle.trouble->reason(), "Video streamer could not start: Video streamer thread lock poisoned");
  stop_video_streamer(handle);
}

}  // namespace
}  // namespace korvanet::second_screen
