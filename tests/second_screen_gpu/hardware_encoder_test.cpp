// The hardware encoder over the emulated driver's transforms: which candidate is taken, the retry
// without the colour attributes, the event waits and their deadline, sample times, the SPS line
// and the failures that end the encoder.
#include <gtest/gtest.h>

#include "support/command_output.hpp"

#include <cstdio>

#include "second_screen/windows_mf_encoder.hpp"
#include "second_screen_gpu/gpu_screen.hpp"

namespace korvanet::second_screen {
namespace {

using namespace testing;
using korvanet::testing::command_output;

constexpr std::uint32_t kWidth = 64, kHeight = 48;

std::vector<std::uint8_t> frame(int phase) {
  std::vector<std::uint8_t> pixels(std::size_t(kWidth) * kHeight * 4);
  for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
    pixels[i * 4] = static_cast<std::uint8_t>(i * 3 + phase * 17);
    pixels[i * 4 + 1] = static_cast<std::uint8_t>(i / kWidth * 5);
    pixels[i * 4 + 2] = static_cast<std::uint8_t>(phase * 40);
  }
  return pixels;
}

Result<std::unique_ptr<MfH264Encoder>> create(std::uint32_t fps = 30) {
  return create_mf_h264_encoder(kWidth, kHeight, fps, 4'000'000, 15);
}

class HardwareEncoder : public ::testing::Test {
 protected:
  GpuScreen& screen = gpu_screen();
  void TearDown() override { screen.script(json::object()); }
};

TEST_F(HardwareEncoder, CreationFailures) {
  struct Case {
    const char* name;
    json members;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no transform", json::object(), "No Windows hardware H.264 encoder accepted BGRA frames"},
      {"only software transforms",
       {{"encoderTransforms", {{{"hardware", false}}}}},
       "No Windows hardware H.264 encoder accepted BGRA frames"},
      {"every candidate fails a step",
       {{"encoderTransforms",
         {{{"empty", true}},
          {{"activateError", "0x80004005"}},
          {{"asyncUnlockError", "0x80070057"}},
          {{"inputTypeError", "0xC00D36B4"}},
          {{"eventsError", "0x80004002"}},
          {{"beginError", "0x80004005"}}}}},
       "No Windows hardware H.264 encoder accepted BGRA frames"},
      {"enumeration",
       {{"mediaFramework", {{"enumError", "0x8007000E"}}}},
       "Hardware H.264 enumeration failed: There is not enough memory to complete the operation. (0x8007000E)"},
      {"framework start",
       {{"mediaFramework", {{"startupError", "0x80004005"}}}},
       "Media Foundation startup failed: The operation failed for an unspecified reason. (0x80004005)"},
      {"component start",
       {{"mediaFramework", {{"comError", "0x80FF0001"}}}},
       "COM initialization failed: (0x80FF0001)"},
  };
  for (const auto& c : cases) {
    screen.script(c.members);
    auto encoder = create();
    ASSERT_FALSE(encoder) << c.name;
    EXPECT_EQ(encoder.error(), c.error) << c.name;
  }
}

TEST_F(HardwareEncoder, TakesTheFirstCandidateThatAccepts) {
  screen.script({{"encoderTransforms", {{{"empty", true}}, {{"activateError", "0x80004005"}}, json::object()}}});
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_EQ((*encoder)->frame_bytes, kWidth * kHeight * 4);
  EXPECT_FALSE((*encoder)->provides_samples);
  EXPECT_TRUE((*encoder)->owns_mf_session);
  auto unit = encode_mf_frame(**encoder, frame(0));
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_FALSE(unit->empty());
}

// Encodes `count` frames and returns the stream; fails the test on an encode error.
std::vector<std::uint8_t> encode_stream(MfH264Encoder& encoder, int count) {
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < count; ++i) {
    auto unit = encode_mf_frame(encoder, frame(i));
    EXPECT_TRUE(unit) << i << ": " << unit.error();
    if (!unit) break;
    stream.insert(stream.end(), unit->begin(), unit->end());
  }
  return stream;
}

json probe(const std::vector<std::uint8_t>& stream, const std::filesystem::path& dir) {
  const auto path = dir / "stream.h264";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  return json::parse(command_output("ffprobe -v error -show_streams -count_frames -of json " + path.string()), nullptr,
                     false);
}

TEST_F(HardwareEncoder, ColourAttributesRetriedWithoutThem) {
  korvanet::testing::TempDir dir;
  struct Case {
    bool refuse;
    const char* primaries;
  };
  for (const Case c : {Case{false, "bt709"}, Case{true, nullptr}}) {
    screen.script({{"encoderTransforms", {{{"refuseColourMetadata", c.refuse}}}}});
    ::testing::internal::CaptureStderr();
    auto encoder = create();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(encoder) << encoder.error();
    const std::string line =
        "[korvanet-streamer] Hardware encoder rejected BT.709 metadata: The media type is not valid for this "
        "transform. (0xC00D36B4)\n";
    EXPECT_EQ(err.find(line) != std::string::npos, c.refuse) << err;
    const auto info = probe(encode_stream(**encoder, 4), dir.path());
    ASSERT_TRUE(info.is_object());
    const auto& video = info["streams"][0];
    EXPECT_EQ(video["width"], kWidth);
    EXPECT_EQ(video["nb_read_frames"], "4");
    if (c.primaries) {
      EXPECT_EQ(video["color_primaries"], c.primaries);
      EXPECT_EQ(video["color_range"], "tv");
    } else {
      EXPECT_TRUE(!video.contains("color_primaries") || video["color_primaries"] == "unknown") << video;
    }
  }
}

TEST_F(HardwareEncoder, SampleTimesOneFrameApart) {
  screen.script({{"encoderTransforms", {{{"leadingEvents", {0, 605}}, {"outputDelayMs", 3}}}}});
  screen.metrics(true);
  for (const std::uint32_t fps : {60u, 30u}) {
    auto encoder = create(fps);
    ASSERT_TRUE(encoder) << encoder.error();
    screen.take_journal("mf_input");
    encode_stream(**encoder, 3);
    const auto inputs = screen.take_journal("mf_input");
    ASSERT_EQ(inputs.size(), 3u);
    const std::int64_t duration = fps == 60 ? 166'666 : 333'333;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(inputs[i]["time"], duration * static_cast<std::int64_t>(i));
      EXPECT_EQ(inputs[i]["duration"], duration);
    }
    EXPECT_EQ((*encoder)->input_index, 3u);
  }
  // One SPS line per encoder.
  const auto lines = screen.metrics(true);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("Hardware H.264 SPS 64x48: 67")) << line;
}

TEST_F(HardwareEncoder, SuppliedSamplesToo) {
  screen.script({{"encoderTransforms", {{{"providesSamples", true}, {"outputBufferSize", 0}}}}});
  auto encoder = create();
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_TRUE((*encoder)->provides_samples);
  EXPECT_FALSE(encode_stream(**encoder, 2).empty());
}

TEST_F(HardwareEncoder, FailuresEndTheEncoder) {
  struct Case {
    const char* name;
    json transform;
    int failing_frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no need-input at all", {{"stallInputAt", 0}}, 0, "Hardware H.264 encoder timed out waiting for event 601"},
      {"need-input stops later", {{"stallInputAt", 2}}, 2, "Hardware H.264 encoder timed out waiting for event 601"},
      {"no have-output", {{"stallOutputAt", 1}}, 1, "Hardware H.264 encoder timed out waiting for event 602"},
      {"output too late", {{"outputDelayMs", 400}}, 0, "Hardware H.264 encoder timed out waiting for event 602"},
      {"failed output",
       {{"outputErrorAt", 1}, {"outputError", "0x8007000E"}},
       1,
       "There is not enough memory to complete the operation. (0x8007000E)"},
      {"no sample", {{"providesSamples", true}, {"noSampleAt", 0}}, 0, "Hardware H.264 encoder returned no sample"},
  };
  for (const auto& c : cases) {
    screen.script({{"encoderTransforms", {c.transform}}});
    auto encoder = create();
    ASSERT_TRUE(encoder) << c.name << ": " << encoder.error();
    for (int i = 0; i < c.failing_frame; ++i) ASSERT_TRUE(encode_mf_frame(**encoder, frame(i))) << c.name;
    auto unit = encode_mf_frame(**encoder, frame(c.failing_frame));
    ASSERT_FALSE(unit) << c.name;
    EXPECT_EQ(unit.error(), c.error) << c.name;
  }
  screen.script({{"encoderTransforms", {json::object()}}});
  auto encoder = create();
  ASSERT_TRUE(encoder);
  auto unit = encode_mf_frame(**encoder, std::vector<std::uint8_t>(kWidth * kHeight * 4 - 4));
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error(), "Hardware H.264 frame size changed");
  release_mf_h264_encoder(**encoder);
  EXPECT_FALSE((*encoder)->owns_mf_session);
  EXPECT_EQ((*encoder)->transform, nullptr);
}

}  // namespace
}  // namespace korvanet::second_screen
