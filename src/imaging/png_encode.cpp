#include <csetjmp>
#include <string>

#include <png.h>

#include "imaging/image.hpp"

namespace korvanet::imaging {

namespace {

struct Output {
  std::vector<std::uint8_t>* bytes;
  char message[256];
};

void append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  out->bytes->insert(out->bytes->end(), data, data + length);
}

void no_flush(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
  auto* out = static_cast<Output*>(png_get_error_ptr(png));
  std::snprintf(out->message, sizeof out->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

int color_type(std::uint8_t channels) {
  switch (channels) {
    case 1:
      return PNG_COLOR_TYPE_GRAY;
    case 2:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3:
      return PNG_COLOR_TYPE_RGB;
    default:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
}

// Only plain values live across setjmp, so the jump back from the error callback is sound.
bool write_png(const Image& image, png_bytepp rows, Output* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, out, on_error, on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, out, append, no_flush);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth, color_type(image.channels), PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (image.bit_depth == 16) png_set_swap(png);  // samples are in machine order; PNG stores big-endian
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
      (image.bit_depth != 8 && image.bit_depth != 16) ||
      image.data.size() != image.sample_count() * (image.bit_depth == 16 ? 2 : 1)) {
    return fail("image has an unsupported shape");
  }
  std::vector<std::uint8_t> bytes;
  Output out{&bytes, {}};
  const std::size_t stride = std::size_t{image.width} * image.channels * (image.bit_depth == 16 ? 2 : 1);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.data.data() + y * stride);
  }
  if (!write_png(image, rows.data(), &out)) {
    return fail(out.message[0] != '\0' ? std::string(out.message) : std::string("PNG encoder failed"));
  }
  return bytes;
}

}  // namespace korvanet::imaging
