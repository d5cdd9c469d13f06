#include "camera/camera_frames.hpp"

#include <algorithm>
#include <cstring>

namespace korvanet::camera {

namespace {

std::uint8_t clamp_channel(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

bool valid_frame_size(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  return width >= 1 && width <= kMaxCameraFrameDimension && height >= 1 && height <= kMaxCameraFrameDimension &&
         bytes == static_cast<std::size_t>(width) * height * 4;
}

void nv12_to_bgra(const platform::Nv12Picture& picture, std::span<std::uint8_t> out) {
  const std::size_t stride = picture.stride;
  const std::uint8_t* luma = picture.data.data();
  const std::uint8_t* chroma = luma + stride * picture.height;
  std::uint8_t* dst = out.data();
  for (std::uint32_t r = 0; r < picture.crop_height; ++r) {
    const std::size_t y_row = picture.crop_y + r;
    const std::uint8_t* luma_row = luma + y_row * stride + picture.crop_x;
    const std::uint8_t* chroma_row = chroma + (y_row / 2) * stride;
    for (std::uint32_t c = 0; c < picture.crop_width; ++c) {
      const std::size_t x = picture.crop_x + c;
      const int y = std::max<int>(luma_row[c], 16);
      const std::uint8_t* pair = chroma_row + (x & ~std::size_t{1});
      const int cb = pair[0] - 128;
      const int cr = pair[1] - 128;
      const int base = 298 * (y - 16) + 128;
      dst[0] = clamp_channel((base + 516 * cb) >> 8);
      dst[1] = clamp_channel((base - 100 * cb - 208 * cr) >> 8);
      dst[2] = clamp_channel((base + 409 * cr) >> 8);
      dst[3] = 255;
      dst += 4;
    }
  }
}

DecodedCameraFrame rotate_camera_frame(DecodedCameraFrame frame, std::uint32_t degrees) {
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  if (!valid_frame_size(w, h, frame.pixels.size())) return {};
  if (degrees != 90 && degrees != 180 && degrees != 270) return frame;
  DecodedCameraFrame out;
  out.pixels.resize(frame.pixels.size());
  out.width = degrees == 180 ? w : h;
  out.height = degrees == 180 ? h : w;
  const auto* src = reinterpret_cast<const std::uint32_t*>(frame.pixels.data());
  auto* dst = reinterpret_cast<std::uint32_t*>(out.pixels.data());
  const std::size_t out_w = out.width;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t* row = src + static_cast<std::size_t>(y) * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::size_t column = 0;
      std::size_t line = 0;
      if (degrees == 90) {
        column = h - 1 - y;
        line = x;
      } else if (degrees == 180) {
        column = w - 1 - x;
        line = h - 1 - y;
      } else {
        column = y;
        line = w - 1 - x;
      }
      dst[line * out_w + column] = row[x];
    }
  }
  return out;
}

CameraBridgeFrame make_camera_bridge_frame(std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels) {
  auto frame = std::make_shared<std::vector<std::uint8_t>>(kCameraBridgeHeaderBytes + pixels.size(), 0);
  std::uint8_t* header = frame->data();
  std::memcpy(header, "TLOQ", 4);
  put_u32(header + 4, 1);
  put_u32(header + 8, width);
  put_u32(header + 12, height);
  put_u32(header + 16, width * 4);
  std::memcpy(header + 20, "ARGB", 4);
  put_u32(header + 48, static_cast<std::uint32_t>(pixels.size()));
  std::memcpy(header + kCameraBridgeHeaderBytes, pixels.data(), pixels.size());
  return frame;
}

}  // namespace korvanet::camera
