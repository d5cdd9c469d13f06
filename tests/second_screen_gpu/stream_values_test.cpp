// The hardware path's pure rules: the sampled frame hash, IDR detection, the SPS scan, result
// texts, sample times and the statistics line.
#include <gtest/gtest.h>

#include "second_screen/gpu_encode_pipeline.hpp"
#include "second_screen/windows_mf_encoder.hpp"

namespace korvanet::second_screen {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FrameHash, SamplesAbout8192Bytes) {
  struct Case {
    std::size_t length, step, samples;
  };
  for (const Case c : {Case{8'294'400, 1'012, 8'197}, Case{3'686'400, 448, 8'229}, Case{40'959, 4, 10'240},
                       Case{40'960, 4, 10'240}, Case{65'536, 8, 8'192}, Case{8, 4, 2}, Case{0, 4, 0}}) {
    EXPECT_EQ(frame_hash_step(c.length), c.step) << c.length;
    EXPECT_EQ((c.length + c.step - 1) / c.step, c.samples) << c.length;
  }
  // FNV-1a 64 of the sampled bytes: offsets 0, 4, 8, ... of a short frame spell "foobar".
  Bytes frame(24, 0xEE);
  const char* word = "foobar";
  for (int i = 0; i < 6; ++i) frame[i * 4] = static_cast<std::uint8_t>(word[i]);
  EXPECT_EQ(frame_hash(frame), 0x85944171f73967e8ull);
  EXPECT_EQ(frame_hash({}), 0xcbf29ce484222325ull);
  frame[1] = 0;  // not a sampled byte
  EXPECT_EQ(frame_hash(frame), 0x85944171f73967e8ull);
  frame[4] = 'x';
  EXPECT_NE(frame_hash(frame), 0x85944171f73967e8ull);
}

TEST(IdrAccessUnit, LooksForNalType5) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool idr;
  };
  const std::vector<Case> cases = {
      {"sps pps idr", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84}, true},
      {"three-byte start code", {0, 0, 1, 0x65, 0x88}, true},
      {"idr with another reference level", {0, 0, 0, 1, 0x25, 0x88}, true},
      {"non-idr slice", {0, 0, 0, 1, 0x41, 0x9A, 0x10}, false},
      {"i picture without idr", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x61, 0x88}, false},
      {"type 5 byte without a start code", {0x65, 0x65, 0x00, 0x65}, false},
      {"start code at the very end", {0x41, 0, 0, 0, 1}, false},
      {"header past the end", {0, 0, 1}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_idr_access_unit(c.bytes), c.idr) << c.name;
}

TEST(SpsScan, HexOfTheFirstSequenceParameterSet) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> hex;
  };
  const std::vector<Case> cases = {
      {"four-byte start codes keep a zero", {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE}, "6742c01e00"},
      {"three-byte start codes", {0, 0, 1, 0x67, 0x42, 0x00, 0x0A, 0, 0, 1, 0x68, 0xCE}, "6742000a"},
      {"to the end of the output", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28}, "67640028"},
      {"after a slice", {0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x27, 0x42, 0x11}, "274211"},
      {"no sps", {0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}, std::nullopt},
      {"no start code", {0x67, 0x42, 0x00, 0x0A, 0x11}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_sps_hex(c.bytes), c.hex) << c.name;
}

TEST(EncoderValues, ResultTextsAndSampleTimes) {
  EXPECT_EQ(hresult_text(platform::kOutOfMemory), "There is not enough memory to complete the operation. (0x8007000E)");
  EXPECT_EQ(hresult_text(platform::hresult(0x80FF0001)), "(0x80FF0001)");
  EXPECT_EQ(sample_duration(60), 166'666);
  EXPECT_EQ(sample_duration(30), 333'333);
  EXPECT_EQ(sample_duration(0), 10'000'000);
  EXPECT_EQ(sample_duration(1), 10'000'000);
}

TEST(GpuStats, FiveSecondLine) {
  GpuStreamStats s;
  s.frames = 300;
  s.unchanged = 12;
  s.late_gaps = 3;
  s.max_gap = 41'260;
  s.slowest = 9'960;
  s.capture_sum = 300 * 1'500;
  s.encode_sum = 300 * 4'260;
  s.age_sum = 300 * 2'040;
  s.broadcast_sum = 300 * 100;
  EXPECT_EQ(gpu_stats_line(101, s, 5.0, 7),
            "GPU display 101: 60.0 fps, unchanged 12/300, capture 1.5 ms, encode 4.3 ms, frame age 2.0 ms, "
            "broadcast 0.1 ms, slowest 10.0 ms, late gaps 3, max gap 41.3 ms, overwritten 7");
  EXPECT_EQ(gpu_stats_line(100, GpuStreamStats{}, 5.0, 0),
            "GPU display 100: 0.0 fps, unchanged 0/0, capture 0.0 ms, encode 0.0 ms, frame age 0.0 ms, "
            "broadcast 0.0 ms, slowest 0.0 ms, late gaps 0, max gap 0.0 ms, overwritten 0");
}

}  // namespace
}  // namespace korvanet::second_screen
