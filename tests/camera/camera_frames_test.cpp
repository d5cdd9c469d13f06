#include "camera/camera_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "camera/camera_decoder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::camera {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An NV12 picture of width x height filled with one colour.
struct SolidPicture {
  SolidPicture(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t cb, std::uint8_t cr)
      : data(w * h * 3 / 2) {
    std::fill(data.begin(), data.begin() + w * h, y);
    for (std::size_t i = w * h; i < data.size(); i += 2) {
      data[i] = cb;
      data[i + 1] = cr;
    }
    picture = {data, w, h, w, 0, 0, w, h};
  }
  Bytes data;
  platform::Nv12Picture picture;
};

TEST(CameraFramesTest, Nv12ColoursConvertToStudioRangeBgra) {
  struct Case {
    std::uint8_t y, cb, cr;
    std::array<int, 3> bgr;
  };
  const std::vector<Case> cases = {
      {16, 128, 128, {0, 0, 0}},         // black
      {0, 128, 128, {0, 0, 0}},          // below studio range: black, not negative
      {235, 128, 128, {255, 255, 255}},  // white
      {255, 128, 128, {255, 255, 255}},  // above: clamped
      {126, 128, 128, {128, 128, 128}},  // mid grey
      {81, 90, 240, {0, 0, 255}},        // red
      {145, 54, 34, {0, 255, 0}},        // green
      {41, 240, 110, {255, 0, 0}},       // blue
  };
  for (const auto& c : cases) {
    SolidPicture solid(2, 2, c.y, c.cb, c.cr);
    Bytes out(16);
    nv12_to_bgra(solid.picture, out);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.bgr[i], 2) << int(c.y) << " channel " << i;
    EXPECT_EQ(out[3], 255);
  }
}

TEST(CameraFramesTest, OnlyTheVisibleAreaIsConverted) {
  // 8 x 4 coded with a stride of 12, the visible area 4 x 2 at (2, 2); luma counts up per pixel.
  const std::uint32_t stride = 12, width = 8, height = 4;
  Bytes data(stride * height * 3 / 2, 128);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x)
      data[y * stride + x] = static_cast<std::uint8_t>(16 + 5 * (y * width + x));
  }
  const platform::Nv12Picture picture{data, width, height, stride, 2, 2, 4, 2};
  Bytes out(4 * 2 * 4);
  nv12_to_bgra(picture, out);
  for (std::uint32_t r = 0; r < 2; ++r) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      const int luma = 16 + 5 * static_cast<int>((2 + r) * width + 2 + c);
      EXPECT_EQ(out[(r * 4 + c) * 4], (298 * (luma - 16) + 128) >> 8) << r << "," << c;
    }
  }
}

TEST(CameraFramesTest, RotationMovesEveryPixelClockwise) {
  // 3 x 2, each pixel's first byte is its index: 0 1 2 / 3 4 5.
  DecodedCameraFrame frame{Bytes(3 * 2 * 4), 3, 2};
  for (int i = 0; i < 6; ++i) frame.pixels[i * 4] = static_cast<std::uint8_t>(i);
  struct Case {
    std::uint32_t degrees, width, height;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {0, 3, 2, {0, 1, 2, 3, 4, 5}},   {90, 2, 3, {3, 0, 4, 1, 5, 2}}, {180, 3, 2, {5, 4, 3, 2, 1, 0}},
      {270, 2, 3, {2, 5, 1, 4, 0, 3}}, {45, 3, 2, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    const auto rotated = rotate_camera_frame(frame, c.degrees);
    ASSERT_EQ(rotated.width, c.width) << c.degrees;
    ASSERT_EQ(rotated.height, c.height) << c.degrees;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(rotated.pixels[i * 4], c.order[i]) << c.degrees << " at " << i;
  }
  EXPECT_TRUE(rotate_camera_frame({Bytes(4 * 4 - 1), 2, 2}, 90).pixels.empty());
  EXPECT_TRUE(rotate_camera_frame({Bytes(4097 * 4), 4097, 1}, 90).pixels.empty());
}

// A coded picture of stride x height with every byte drawn from a fixed seed, and its visible area.
struct NoisePicture {
  NoisePicture(std::uint32_t stride, std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y,
               std::uint32_t w, std::uint32_t h)
      : data(stride * height * 3 / 2) {
    std::uint32_t state = 12345;
    for (auto& b : data) {
      state = state * 1103515245 + 12345;
      b = static_cast<std::uint8_t>(state >> 16);
    }
    picture = {data, width, height, stride, x, y, w, h};
  }
  Bytes data;
  platform::Nv12Picture picture;
};

TEST(CameraFramesTest, EveryPixelFollowsTheIntegerFormula) {
  struct Case {
    std::uint32_t x, y, w, h;
  };
  // Odd and even left edges, widths that end inside and on a group of eight, one-pixel areas.
  const std::vector<Case> cases = {{0, 0, 40, 6}, {1, 1, 37, 5}, {2, 3, 21, 4},
                                   {3, 0, 8, 2},  {5, 2, 1, 1},  {0, 0, 9, 3}};
  for (const auto& c : cases) {
    const NoisePicture noise(48, 44, 8, c.x, c.y, c.w, c.h);
    Bytes out(c.w * c.h * 4);
    nv12_to_bgra(noise.picture, out);
    const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    for (std::uint32_t r = 0; r < c.h; ++r) {
      for (std::uint32_t col = 0; col < c.w; ++col) {
        const std::size_t px = c.x + col, row = c.y + r;
        const int luma = noise.data[row * 48 + px];
        const std::uint8_t* pair = noise.data.data() + 48 * 8 + (row / 2) * 48 + (px & ~std::size_t{1});
        const int cb = pair[0] - 128, cr = pair[1] - 128;
        const int base = 298 * (std::max(luma, 16) - 16) + 128;
        const std::array<int, 4> want = {clamp((base + 516 * cb) >> 8), clamp((base - 100 * cb - 208 * cr) >> 8),
                                         clamp((base + 409 * cr) >> 8), 255};
        for (int i = 0; i < 4; ++i) {
          ASSERT_EQ(out[(r * c.w + col) * 4 + i], want[i]) << c.x << "," << c.w << " at " << col << "," << r;
        }
      }
    }
  }
}

TEST(CameraFramesTest, AFrameMadeInOnePassEqualsConvertingThenTurning) {
  struct Case {
    std::uint32_t stride, width, height, x, y, w, h;
  };
  // An even area is turned before conversion, an odd one after: both must give the same pixels.
  // Even areas of 16 x 16 and more are turned in blocks of 16 while converting: sides that are not
  // multiples of 16 end in an overlapping block.
  const std::vector<Case> areas = {{48, 44, 10, 0, 0, 40, 8},  {48, 44, 10, 2, 2, 30, 6},  {48, 44, 10, 1, 1, 37, 7},
                                   {48, 44, 10, 0, 1, 16, 5},  {80, 72, 60, 2, 4, 50, 34}, {80, 72, 60, 0, 0, 16, 16},
                                   {80, 72, 60, 6, 2, 18, 56}, {80, 72, 60, 0, 0, 72, 60}, {80, 72, 60, 1, 3, 41, 23}};
  CameraFramePool pool;
  for (const auto& a : areas) {
    const NoisePicture noise(a.stride, a.width, a.height, a.x, a.y, a.w, a.h);
    DecodedCameraFrame upright{Bytes(a.w * a.h * 4), a.w, a.h};
    nv12_to_bgra(noise.picture, upright.pixels);
    for (const std::uint32_t degrees : {0u, 90u, 180u, 270u, 45u}) {
      const auto want = rotate_camera_frame(upright, degrees);
      const auto made = render_camera_frame(noise.picture, degrees, pool);
      ASSERT_EQ(made.width, want.width) << degrees;
      ASSERT_EQ(made.height, want.height) << degrees;
      const auto expected_header = make_camera_bridge_frame(want.width, want.height, want.pixels);
      EXPECT_TRUE(*made.frame == *expected_header) << a.w << "x" << a.h << " turned " << degrees;
      Bytes three_byte;  // what the camera library gets: alpha dropped
      for (std::size_t i = 0; i < want.pixels.size(); i += 4) {
        three_byte.insert(three_byte.end(), want.pixels.begin() + i, want.pixels.begin() + i + 3);
      }
      EXPECT_TRUE(std::equal(three_byte.begin(), three_byte.end(), made.three_byte.begin(), made.three_byte.end()))
          << a.w << "x" << a.h << " turned " << degrees;
    }
  }
}

TEST(CameraFramesTest, FramesComeBackToThePoolWhenTheLastReaderLetsGo) {
  CameraFramePool pool;
  auto first = pool.take(4096);
  const auto* buffer = first->data();
  CameraBridgeFrame reader = first;  // the bridge's share
  first.reset();
  const auto second = pool.take(4096);
  EXPECT_NE(second->data(), buffer);  // still read: a buffer of its own
  reader.reset();
  auto again = pool.take(4096);
  EXPECT_EQ(again->data(), buffer);
  EXPECT_EQ(again->size(), 4096u);
  pool.release();
  CameraBridgeFrame outliving;
  {
    CameraFramePool gone;
    outliving = gone.take(64);
  }
  outliving.reset();  // after its pool: freed without it
}

TEST(CameraFramesTest, BridgeFrameHeader) {
  const Bytes pixels(3 * 2 * 4, 7);
  const auto frame = make_camera_bridge_frame(3, 2, pixels);
  ASSERT_EQ(frame->size(), 128u + 24);
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t((*frame)[at]) | std::uint32_t((*frame)[at + 1]) << 8 | std::uint32_t((*frame)[at + 2]) << 16 |
           std::uint32_t((*frame)[at + 3]) << 24;
  };
  EXPECT_EQ(std::string(frame->begin(), frame->begin() + 4), "TLOQ");
  EXPECT_EQ(u32(0), 0x514f4c54u);  // 'QOLT'
  EXPECT_EQ(u32(4), 1u);
  EXPECT_EQ(u32(8), 3u);
  EXPECT_EQ(u32(12), 2u);
  EXPECT_EQ(u32(16), 12u);
  EXPECT_EQ(u32(20), 0x42475241u);
  EXPECT_EQ(u32(48), 24u);
  for (std::size_t i = 24; i < 48; ++i) EXPECT_EQ((*frame)[i], 0) << i;
  for (std::size_t i = 52; i < 128; ++i) EXPECT_EQ((*frame)[i], 0) << i;
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), frame->begin() + 128));
}

TEST(CameraLibraryTest, TheCameraFollowsTheFrameSizeAndGetsThreeBytesAPixel) {
  korvanet::testing::TempDir dir;
  const auto record = dir / "record.jsonl";
  korvanet::testing::ScopedEnv env("KORVANET_STAND_IN_CAMERA_RECORD", record.string());
  CameraLibraryHandOver library;
  Bytes small(4 * 2 * 4, 255);
  for (std::size_t i = 0; i < small.size(); i += 4) {
    small[i] = 1;  // blue
    small[i + 1] = 2;
    small[i + 2] = 3;
  }
  EXPECT_FALSE(library.send_frame(4, 2, small, dir / "missing.so"));  // not loadable: tried again later
  ASSERT_TRUE(library.send_frame(4, 2, small, KORVANET_STAND_IN_CAMERA));
  ASSERT_TRUE(library.send_frame(4, 2, small, KORVANET_STAND_IN_CAMERA));
  ASSERT_TRUE(library.send_frame(2, 2, Bytes(2 * 2 * 4, 9), KORVANET_STAND_IN_CAMERA));
  library.shutdown();
  library.shutdown();  // no camera: nothing more

  std::ifstream in(record);
  std::vector<nlohmann::json> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  std::vector<std::string> kinds;
  for (const auto& c : calls)
    kinds.push_back(c["call"].get<std::string>() + ":" + std::to_string(c["width"].get<int>()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"create:4", "frame:4", "frame:4", "delete:4", "create:2", "frame:2",
                                             "delete:2"}));
  EXPECT_EQ(calls[0]["fps"], 0);
  EXPECT_EQ(calls[1]["sum"], 8 * (1 + 2 + 3));  // alpha dropped
  EXPECT_EQ(calls[1]["first"], nlohmann::json({1, 2, 3}));
  EXPECT_EQ(calls[2]["frames"], 2);
  EXPECT_EQ(calls[5]["sum"], 4 * 27);
}

// Annex-B access units: each ends with its slice (one slice a picture), parameter sets go with the next.
std::vector<Bytes> split_access_units(const Bytes& stream) {
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p + 3 < stream.size(); ++p) {
    if (stream[p] == 0 && stream[p + 1] == 0 && stream[p + 2] == 1) starts.push_back(p + 3);
  }
  std::vector<Bytes> units;
  std::size_t unit_start = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const int type = stream[starts[i]] & 0x1f;
    if (type != 1 && type != 5) continue;
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : stream.size();
    units.emplace_back(stream.begin() + unit_start, stream.begin() + end);
    unit_start = end;
  }
  return units;
}

TEST(CameraDecoderTest, TheSystemDecoderShowsTheVisibleAreaOfACroppedStream) {
  // 640 x 360 is coded as 640 x 368: the decoder must hand over the visible 360 rows only.
  korvanet::testing::TempDir dir;
  const auto stream = dir / "pattern.h264";
  const std::string command =
      "ffmpeg -loglevel error -f lavfi -i color=c=0x2040c0:s=640x360:r=30 -frames:v 3 "
      "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -f h264 '" +
      stream.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(stream, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoder = platform::create_h264_decoder();
  ASSERT_TRUE(decoder);
  const auto units = split_access_units(bytes);
  ASSERT_EQ(units.size(), 3u);
  Result<std::optional<DecodedCameraFrame>> frame = std::optional<DecodedCameraFrame>();
  for (const auto& unit : units) {
    frame = decode_camera_access_unit(decoder.get(), unit);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_TRUE(*frame);  // low latency: each unit's own picture comes out with it
  }
  EXPECT_EQ((*frame)->width, 640u);
  EXPECT_EQ((*frame)->height, 360u);
  const auto* last = (*frame)->pixels.data() + (*frame)->pixels.size() - 4;
  EXPECT_NEAR(last[0], 0xc0, 8);
  EXPECT_NEAR(last[1], 0x40, 8);
  EXPECT_NEAR(last[2], 0x20, 8);
  EXPECT_EQ(decode_camera_access_unit(decoder.get(), Bytes{}).error(), "Native camera decode failed: 0x80070057");
}

// A moving test pattern of width x height made by ffmpeg (key frames every 6 pictures), and the
// same stream as ffmpeg decodes it into NV12 pictures of the visible size.
struct PatternStream {
  PatternStream(const korvanet::testing::TempDir& dir, const std::string& name, int width, int height, int frames) {
    const auto coded = dir / (name + ".h264");
    const auto raw = dir / (name + ".nv12");
    const std::string make = "ffmpeg -loglevel error -f lavfi -i testsrc2=s=" + std::to_string(width) + "x" +
                             std::to_string(height) + ":r=30 -frames:v " + std::to_string(frames) +
                             " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -bf 0 -g 6 -f h264 '" +
                             coded.string() + "'";
    const std::string decode = "ffmpeg -loglevel error -threads 1 -f h264 -i '" + coded.string() +
                               "' -pix_fmt nv12 -f rawvideo '" + raw.string() + "'";
    made = std::system(make.c_str()) == 0 && std::system(decode.c_str()) == 0;
    std::ifstream in(coded, std::ios::binary);
    units = split_access_units(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    std::ifstream pictures(raw, std::ios::binary);
    nv12 = Bytes((std::istreambuf_iterator<char>(pictures)), std::istreambuf_iterator<char>());
  }
  bool made = false;
  std::vector<Bytes> units;
  Bytes nv12;  // width x height x 3 / 2 bytes a picture
};

TEST(CameraDecoderTest, TheSystemDecoderGivesTheStreamsPicturesByteForByte) {
  // Two sizes one after the other (the second needs a new output type), both coded taller than
  // they show; the inter pictures read the earlier pictures the decoder keeps.
  korvanet::testing::TempDir dir;
  const struct {
    std::uint32_t width, height;
    int frames;
  } parts[] = {{320, 180, 14}, {176, 120, 7}};
  std::vector<PatternStream> streams;
  for (const auto& part : parts) {
    streams.emplace_back(dir, std::to_string(part.width), part.width, part.height, part.frames);
    ASSERT_TRUE(streams.back().made);
    ASSERT_EQ(streams.back().units.size(), static_cast<std::size_t>(part.frames));
  }
  auto decoder = platform::create_h264_decoder();
  ASSERT_TRUE(decoder);
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const std::uint32_t w = parts[s].width, h = parts[s].height;
    const std::size_t picture_bytes = std::size_t{w} * h * 3 / 2;
    ASSERT_EQ(streams[s].nv12.size(), picture_bytes * streams[s].units.size());
    for (std::size_t i = 0; i < streams[s].units.size(); ++i) {
      const auto decoded = decode_camera_picture(decoder.get(), streams[s].units[i]);
      ASSERT_TRUE(decoded) << decoded.error();
      ASSERT_TRUE(*decoded) << "picture " << i;  // low latency: each unit's own picture
      const platform::Nv12Picture& picture = **decoded;
      ASSERT_EQ(picture.crop_width, w);
      ASSERT_EQ(picture.crop_height, h);
      ASSERT_GT(picture.height, h);
      const std::uint8_t* want = streams[s].nv12.data() + i * picture_bytes;
      const std::uint8_t* luma = picture.data.data() + std::size_t{picture.crop_y} * picture.stride + picture.crop_x;
      const std::uint8_t* chroma = picture.data.data() + std::size_t{picture.height} * picture.stride +
                                   std::size_t{picture.crop_y / 2} * picture.stride + picture.crop_x;
      for (std::uint32_t row = 0; row < h; ++row) {
        ASSERT_TRUE(std::equal(want + row * w, want + (row + 1) * w, luma + std::size_t{row} * picture.stride))
            << w << " picture " << i << " luma row " << row;
      }
      for (std::uint32_t row = 0; row < h / 2; ++row) {
        const std::uint8_t* want_row = want + std::size_t{w} * h + std::size_t{row} * w;
        ASSERT_TRUE(std::equal(want_row, want_row + w, chroma + std::size_t{row} * picture.stride))
            << w << " picture " << i << " chroma row " << row;
      }
    }
  }
}

}  // namespace
}  // namespace korvanet::camera
