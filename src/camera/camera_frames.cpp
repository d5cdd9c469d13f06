#include "camera/camera_frames.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace korvanet::camera {

namespace {

std::uint8_t clamp_channel(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A quarter turn in tiles, so that the turned writes stay within a few cache lines; `target`
// gives the output index of source pixel (x, y).
template <class Target>
void turn_quarter(const std::uint32_t* src, std::uint32_t* dst, std::uint32_t w, std::uint32_t h, Target target) {
  constexpr std::uint32_t kTile = 32;
  for (std::uint32_t ty = 0; ty < h; ty += kTile) {
    const std::uint32_t y_end = std::min(h, ty + kTile);
    for (std::uint32_t tx = 0; tx < w; tx += kTile) {
      const std::uint32_t x_end = std::min(w, tx + kTile);
      for (std::uint32_t y = ty; y < y_end; ++y) {
        const std::uint32_t* row = src + static_cast<std::size_t>(y) * w;
        for (std::uint32_t x = tx; x < x_end; ++x) dst[target(x, y)] = row[x];
      }
    }
  }
}

}  // namespace

bool valid_frame_size(std::uint32_t width, std::uint32_t height, std::size_t bytes) {
  return width >= 1 && width <= kMaxCameraFrameDimension && height >= 1 && height <= kMaxCameraFrameDimension &&
         bytes == static_cast<std::size_t>(width) * height * 4;
}

namespace {

// The conversion's two tables: the luma term of each byte, and the clamp of each possible
// channel value shifted down by 8 (from -258 to 534, offset by kClampBias).
constexpr int kClampBias = 320;

struct ConversionTables {
  ConversionTables() {
    for (int y = 0; y < 256; ++y) luma[y] = 298 * (std::max(y, 16) - 16) + 128;
    for (int v = 0; v < static_cast<int>(clamp.size()); ++v) clamp[v] = clamp_channel(v - kClampBias);
  }
  std::array<int, 256> luma{};
  std::array<std::uint8_t, 1024> clamp{};
};

const ConversionTables& tables() {
  static const ConversionTables built;
  return built;
}

}  // namespace

void nv12_to_bgra(const platform::Nv12Picture& picture, std::span<std::uint8_t> out) {
  const auto& t = tables();
  const std::uint8_t* clamp = t.clamp.data() + kClampBias;
  const std::size_t stride = picture.stride;
  const std::uint8_t* luma = picture.data.data();
  const std::uint8_t* chroma = luma + stride * picture.height;
  std::uint8_t* dst = out.data();
  for (std::uint32_t r = 0; r < picture.crop_height; ++r) {
    const std::size_t y_row = picture.crop_y + r;
    const std::uint8_t* luma_row = luma + y_row * stride;
    const std::uint8_t* chroma_row = chroma + (y_row / 2) * stride;
    for (std::size_t x = picture.crop_x, end = std::size_t{picture.crop_x} + picture.crop_width; x < end; ++x) {
      const std::uint8_t* pair = chroma_row + (x & ~std::size_t{1});
      const int cb = pair[0] - 128;
      const int cr = pair[1] - 128;
      const int base = t.luma[luma_row[x]];
      dst[0] = clamp[(base + 516 * cb) >> 8];
      dst[1] = clamp[(base - 100 * cb - 208 * cr) >> 8];
      dst[2] = clamp[(base + 409 * cr) >> 8];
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
  if (degrees == 180) {
    // Row y reversed becomes row h - 1 - y.
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint32_t* row = src + static_cast<std::size_t>(y) * w;
      std::reverse_copy(row, row + w, dst + static_cast<std::size_t>(h - 1 - y) * w);
    }
  } else if (degrees == 90) {
    turn_quarter(src, dst, w, h,
                 [w, h](std::uint32_t x, std::uint32_t y) { return static_cast<std::size_t>(x) * h + (h - 1 - y); });
  } else {
    turn_quarter(src, dst, w, h,
                 [w, h](std::uint32_t x, std::uint32_t y) { return static_cast<std::size_t>(w - 1 - x) * h + y; });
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
