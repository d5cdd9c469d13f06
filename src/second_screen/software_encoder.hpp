// The software H.264 encoder of the second screen: OpenH264 with one spatial and one temporal
// layer, bitrate rate control and real-time camera usage, fed I420 converted from the captured
// BGRX frames (by the streamer's capture thread, or here). Used by the streamer thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"

class ISVCEncoder;

namespace korvanet::second_screen {

// The largest frame OpenH264 encodes here: 3840x2160 or 2160x3840; and its least side (one macroblock).
inline constexpr std::uint32_t kMaxEncodedLongSide = 3840;
inline constexpr std::uint32_t kMaxEncodedShortSide = 2160;
inline constexpr std::uint32_t kMinEncodedSide = 16;

// BGRX (4 bytes a pixel, B first, the fourth ignored) to I420 (Y, then U and V at half size) with
// the studio-range BT.601 integer approximation: Y = ((66R + 129G + 25B) >> 8) + 16 per pixel; U
// and V from each 2x2 block's truncated averages. Width and height are even; `i420` holds
// width * height * 3 / 2 bytes.
void convert_bgrx_to_i420(std::span<const std::uint8_t> bgrx, std::uint32_t width, std::uint32_t height,
                          std::span<std::uint8_t> i420);

class SoftwareH264Encoder {
 public:
  ~SoftwareH264Encoder();
  SoftwareH264Encoder(const SoftwareH264Encoder&) = delete;
  SoftwareH264Encoder& operator=(const SoftwareH264Encoder&) = delete;

 private:
  friend Result<std::unique_ptr<SoftwareH264Encoder>> create_software_encoder(std::uint32_t, std::uint32_t);
  friend struct EncodedPictureWriter;
  SoftwareH264Encoder(ISVCEncoder* encoder, std::uint32_t bitrate, std::uint32_t fps);

  ISVCEncoder* encoder_;
  std::uint32_t bitrate_;
  std::uint32_t fps_;
  bool initialised_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> i420_;  // kept between frames: the same size every frame of a run
};

// The library encoder; initialised at the first frame. The error names the failing call.
Result<std::unique_ptr<SoftwareH264Encoder>> create_software_encoder(std::uint32_t bitrate, std::uint32_t fps);

struct EncodedPicture {
  std::vector<std::uint8_t> access_unit;  // Annex B, every NAL unit of the picture; may be empty
  bool key_frame = false;
};

// Encodes one frame of width x height BGRX pixels (exactly width * height * 4 bytes, both even);
// `force_key` makes it an IDR picture. Errors: "Encoder max resolution 3840x2160 horizontal or
// 2160x3840 vertical", or the failing call with its code.
Result<EncodedPicture> encode_software_frame(SoftwareH264Encoder& encoder, std::span<const std::uint8_t> pixels,
                                             std::uint32_t width, std::uint32_t height, bool force_key);
// The same for a frame already converted by `convert_bgrx_to_i420` (width * height * 3 / 2 bytes),
// encoded straight from `i420` without a copy; the same steps, errors and output.
Result<EncodedPicture> encode_software_i420(SoftwareH264Encoder& encoder, std::span<const std::uint8_t> i420,
                                            std::uint32_t width, std::uint32_t height, bool force_key);

}  // namespace korvanet::second_screen
