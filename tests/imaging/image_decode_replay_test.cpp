// Seed replay of the image decoders behind the asset routes and the icon store: valid PNG, BMP and
// WebP pictures, then deterministic corruptions of them. Under the sanitizers any memory fault
// fails the run; a corrupt picture must decode within its limits or fail with a text.
#include <gtest/gtest.h>

#include <webp/encode.h>

#include "imaging/image.hpp"
#include "server/asset_routes.hpp"

namespace korvanet::imaging {
namespace {

Image gradient(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
  Image image = Image::blank(width, height, channels, 8);
  for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<std::uint8_t>(i * 7);
  return image;
}

std::vector<std::uint8_t> bmp_of(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + stride * height;
  std::vector<std::uint8_t> out(size, 0);
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put(2, size, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (std::size_t i = 54; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13);
  return out;
}

std::vector<std::uint8_t> webp_of(const Image& rgb) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data.data(), static_cast<int>(rgb.width),
                                                 static_cast<int>(rgb.height), static_cast<int>(rgb.width * 3), &data);
  std::vector<std::uint8_t> out(data, data + size);
  WebPFree(data);
  return out;
}

TEST(ImageDecodeReplay, SeedsDecodeAndCorruptionsFailCleanly) {
  const std::vector<std::vector<std::uint8_t>> seeds = {
      encode_png(gradient(17, 9, 4)).value(), encode_png(gradient(5, 31, 1)).value(),
      encode_png(gradient(8, 8, 2)).value(), bmp_of(13, 7), webp_of(gradient(11, 6, 3))};
  for (const auto& seed : seeds) {
    auto decoded = decode_image(seed);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(server::blackberry_thumbnail_png(seed));
  }
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const DecodeLimits limits{4096, 4096, 1'000'000};
  std::size_t decoded_count = 0;
  for (int round = 0; round < 400; ++round) {
    for (const auto& seed : seeds) {
      std::vector<std::uint8_t> bytes = seed;
      switch (next() % 3) {
        case 0:
          bytes.resize(next() % (bytes.size() + 1));
          break;
        case 1:
          for (int i = 0, n = 1 + static_cast<int>(next() % 6); i < n; ++i) {
            bytes[next() % bytes.size()] = static_cast<std::uint8_t>(next());
          }
          break;
        default:
          // Header fields (sizes, dimensions) take the largest values.
          for (std::size_t i = 8 + next() % 24, end = std::min<std::size_t>(i + 4, bytes.size()); i < end; ++i) {
            bytes[i] = 0xFF;
          }
      }
      auto image = decode_image(bytes, limits);
      if (image) {
        ++decoded_count;
        EXPECT_LE(std::uint64_t{image->width} * image->height, limits.max_pixels);
        EXPECT_EQ(image->data.size(), image->sample_count() * (image->bit_depth == 16 ? 2 : 1));
      } else {
        EXPECT_FALSE(image.error().empty());
      }
    }
  }
  EXPECT_GT(decoded_count, 0u);
}

TEST(ImageDecodeLimits, ASmallFileCannotClaimAHugePicture) {
  auto png = encode_png(gradient(4, 4, 3)).value();
  // Width 0x7FFF0000 in the header: refused before any pixel memory is taken.
  png[16] = 0x7F;
  png[17] = 0xFF;
  const auto r = decode_image(png);
  ASSERT_FALSE(r);
  auto bmp = bmp_of(2, 2);
  bmp[18] = 0x00;
  bmp[19] = 0x00;
  bmp[20] = 0x01;  // 65536 pixels wide
  EXPECT_FALSE(decode_image(bmp, DecodeLimits{4096, 4096, 1'000'000}));
}

}  // namespace
}  // namespace korvanet::imaging
