// The system's H.264 decoder as the camera's decoder thread drives it: one access unit in, at most
// one picture out, as NV12 (a luma plane of stride x height bytes, then interleaved Cb/Cr of
// stride x height / 2) with the output type's size, stride and visible area. Results are 32-bit
// codes in the system's style: 0 a picture, 1 none yet, negative a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace korvanet::platform {

inline constexpr std::int32_t kDecodePicture = 0;
inline constexpr std::int32_t kDecodeNeedMoreInput = 1;
inline constexpr std::int32_t kDecodeInvalidArgument = static_cast<std::int32_t>(0x80070057u);
inline constexpr std::int32_t kDecodeFailed = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t kDecodeOutOfMemory = static_cast<std::int32_t>(0x8007000Eu);

// The largest access unit a decoder takes (12 MiB).
inline constexpr std::size_t kMaxAccessUnitBytes = 12 * 1024 * 1024;

// One decoded picture, valid until the next call on its decoder.
struct Nv12Picture {
  std::span<const std::uint8_t> data;  // at least stride x height x 3 / 2 bytes when well formed
  std::uint32_t width = 0;             // of the selected output type
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // bytes per luma row
  std::uint32_t crop_x = 0;  // the visible area
  std::uint32_t crop_y = 0;
  std::uint32_t crop_width = 0;
  std::uint32_t crop_height = 0;
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // Feeds one access unit (1..kMaxAccessUnitBytes bytes) in low-latency mode and makes at most
  // three output attempts; a change of the stream's size selects the output type again within
  // the same call (odd sizes, sizes above 4096 and strides above 8192 are refused with
  // kDecodeInvalidArgument).
  virtual std::int32_t decode(std::span<const std::uint8_t> access_unit, Nv12Picture& picture) = 0;
};

// A decoder in its own start-up of the system's media layer; null when it cannot be created.
std::unique_ptr<VideoDecoder> create_h264_decoder();

}  // namespace korvanet::platform
