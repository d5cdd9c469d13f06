#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <stb_image.h>
#include <webp/decode.h>

#include "imaging/image.hpp"

namespace korvanet::imaging {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The decoder's own text; some of its failures leave none.
std::string decoder_reason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr && reason[0] != '\0' ? reason : "the image data could not be decoded";
}

Status check_limits(std::uint64_t width, std::uint64_t height, const DecodeLimits& limits) {
  if (width == 0 || height == 0) return fail("image has no pixels");
  if (width > limits.max_width || height > limits.max_height || width * height > limits.max_pixels) {
    return fail("image dimensions exceed the decoding limits (" + std::to_string(width) + "x" + std::to_string(height) +
                ")");
  }
  return {};
}

Result<Image> decode_with_stb(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  if (bytes.size() > INT_MAX) return fail("image is too large to decode");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0) {
    return fail("invalid image header: " + decoder_reason());
  }
  if (auto s = check_limits(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits); !s) {
    return fail(s.error());
  }
  const bool sixteen = stbi_is_16_bit_from_memory(data, length) != 0;
  Image image;
  int w = 0, h = 0, n = 0;
  if (sixteen) {
    std::unique_ptr<stbi_us, void (*)(void*)> pixels(stbi_load_16_from_memory(data, length, &w, &h, &n, 0),
                                                     stbi_image_free);
    if (!pixels) return fail(decoder_reason());
    image =
        Image::blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), static_cast<std::uint8_t>(n), 16);
    std::memcpy(image.data.data(), pixels.get(), image.data.size());
  } else {
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &w, &h, &n, 0),
                                                     stbi_image_free);
    if (!pixels) return fail(decoder_reason());
    image = Image::blank(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), static_cast<std::uint8_t>(n), 8);
    std::memcpy(image.data.data(), pixels.get(), image.data.size());
  }
  return image;
}

Result<Image> decode_webp(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return fail("invalid WebP header");
  if (auto s =
          check_limits(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height), limits);
      !s) {
    return fail(s.error());
  }
  const std::uint8_t channels = features.has_alpha ? 4 : 3;
  Image image = Image::blank(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                             channels, 8);
  const int stride = features.width * channels;
  const auto* ok = features.has_alpha
                       ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.data.data(), image.data.size(), stride)
                       : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.data.data(), image.data.size(), stride);
  if (ok == nullptr) return fail("WebP data could not be decoded");
  return image;
}

}  // namespace

std::optional<ImageFormat> guess_image_format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::gif;
  if (starts_with(bytes, "BM")) return ImageFormat::bmp;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::webp;
  return std::nullopt;
}

Result<Image> decode_image(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  const auto format = guess_image_format(bytes);
  if (!format) return fail("the image format could not be determined");
  if (*format == ImageFormat::webp) return decode_webp(bytes, limits);
  return decode_with_stb(bytes, limits);
}

Result<Image> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  if (guess_image_format(bytes) != ImageFormat::png) return fail("not a PNG file (invalid signature)");
  return decode_with_stb(bytes, limits);
}

}  // namespace korvanet::imaging
