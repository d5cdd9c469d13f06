// Raster images for icons and thumbnails: decoding with limits, separable resampling, cropping
// and PNG encoding. Decoding guesses the format from the content, never from a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace korvanet::imaging {

// Pixels in rows from the top, samples interleaved: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
// 16-bit samples are kept in the machine's byte order.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 4;
  std::uint8_t bit_depth = 8;  // 8 or 16
  std::vector<std::uint8_t> data;

  std::size_t sample_count() const { return std::size_t{width} * height * channels; }
  float max_sample() const { return bit_depth == 16 ? 65535.0f : 255.0f; }
  std::uint32_t sample(std::size_t index) const;
  void set_sample(std::size_t index, std::uint32_t value);
  // A zeroed image of that shape.
  static Image blank(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t bit_depth);
};

// What a decoder may allocate: a few bytes must not claim a picture of gigabytes.
struct DecodeLimits {
  std::uint32_t max_width = 16384;
  std::uint32_t max_height = 16384;
  std::uint64_t max_pixels = 40'000'000;
};

enum class ImageFormat { png, jpeg, gif, bmp, webp };

// The format named by the leading bytes.
std::optional<ImageFormat> guess_image_format(std::span<const std::uint8_t> bytes);

// PNG, JPEG, GIF (first frame), BMP or WebP; the error is the decoder's text.
Result<Image> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});
// PNG only; any other content fails.
Result<Image> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

// A PNG of the image's own channels and depth.
Result<std::vector<std::uint8_t>> encode_png(const Image& image);

// 8-bit RGBA of the same picture (grey spread to the three colours, missing alpha opaque).
Image to_rgba8(const Image& image);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Both sides times `factor`, each rounded to the nearest integer and at least 1.
ImageSize scaled_size(const Image& image, double factor);

// Resampled to `width` x `height` (each at least 1), separably, channel by channel.
// Lanczos, radius 3: widened by the reduction factor when shrinking.
Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);
// Each output pixel is the average of the source area it covers.
Image resize_area_average(const Image& image, std::uint32_t width, std::uint32_t height);

// The rectangle at (x, y), which must lie inside the image.
Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

}  // namespace korvanet::imaging
