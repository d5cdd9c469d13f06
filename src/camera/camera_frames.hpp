// Decoded camera frames: the integer NV12 to BGRA conversion of a picture's visible area, the
// clockwise rotation the device's capture settings ask for, and the camera bridge's frame (a
// 128-byte header, then the pixels).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/video_decoder.hpp"

namespace korvanet::camera {

inline constexpr std::uint32_t kMaxCameraFrameDimension = 4096;

// BGRA pixels (alpha 255), rows top to bottom without padding.
struct DecodedCameraFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Whether width and height lie in 1..4096 and `bytes` is width x height x 4.
bool valid_frame_size(std::uint32_t width, std::uint32_t height, std::size_t bytes);

// Converts the visible area of `picture` (BT.601 studio range; luma below 16 counts as 16) into
// `out`, which must hold crop_width x crop_height x 4 bytes.
void nv12_to_bgra(const platform::Nv12Picture& picture, std::span<std::uint8_t> out);

// Rotates clockwise by 0, 90, 180 or 270 degrees (another value: unchanged). A frame whose size is
// out of range or does not match its bytes gives an empty frame.
DecodedCameraFrame rotate_camera_frame(DecodedCameraFrame frame, std::uint32_t degrees);

// The unit written to each bridge reader, shared between all of them.
using CameraBridgeFrame = std::shared_ptr<const std::vector<std::uint8_t>>;
inline constexpr std::size_t kCameraBridgeHeaderBytes = 128;

// The header for a frame of width x height followed by its BGRA pixels.
CameraBridgeFrame make_camera_bridge_frame(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels);

}  // namespace korvanet::camera
