// libpng (and zlib under it), opened with the first PNG written (a deck icon or a thumbnail).
#include <png.h>

#include <cstdlib>

#include "platform/lazy/lazy_library.hpp"

namespace {
korvanet::platform::lazy::LazyLibrary png(KORVANET_PNG_SONAME);
}  // namespace

extern "C" {

// Without the library no write structure is made, so the functions below it are not reached.
png_structp png_create_write_struct(png_const_charp user_png_ver, png_voidp error_ptr, png_error_ptr error_fn,
                                    png_error_ptr warn_fn) {
  KORVANET_LAZY_CALL(png, png_create_write_struct, nullptr, (user_png_ver, error_ptr, error_fn, warn_fn));
}
png_infop png_create_info_struct(png_const_structrp png_ptr) {
  KORVANET_LAZY_CALL(png, png_create_info_struct, nullptr, (png_ptr));
}
void png_destroy_write_struct(png_structpp png_ptr_ptr, png_infopp info_ptr_ptr) {
  KORVANET_LAZY_CALL(png, png_destroy_write_struct, void(), (png_ptr_ptr, info_ptr_ptr));
}
png_voidp png_get_error_ptr(png_const_structrp png_ptr) {
  KORVANET_LAZY_CALL(png, png_get_error_ptr, nullptr, (png_ptr));
}
png_voidp png_get_io_ptr(png_const_structrp png_ptr) { KORVANET_LAZY_CALL(png, png_get_io_ptr, nullptr, (png_ptr)); }
void png_longjmp(png_const_structrp png_ptr, int val) {
  static const auto lazy_function = ::korvanet::platform::lazy::entry<decltype(&png_longjmp)>(png, "png_longjmp");
  if (lazy_function != nullptr) lazy_function(png_ptr, val);
  std::abort();  // it never returns, and a structure to jump from exists only with the library
}
jmp_buf* png_set_longjmp_fn(png_structrp png_ptr, png_longjmp_ptr longjmp_fn, size_t jmp_buf_size) {
  KORVANET_LAZY_CALL(png, png_set_longjmp_fn, nullptr, (png_ptr, longjmp_fn, jmp_buf_size));
}
void png_set_IHDR(png_const_structrp png_ptr, png_inforp info_ptr, png_uint_32 width, png_uint_32 height, int bit_depth,
                  int color_type, int interlace_method, int compression_method, int filter_method) {
  KORVANET_LAZY_CALL(
      png, png_set_IHDR, void(),
      (png_ptr, info_ptr, width, height, bit_depth, color_type, interlace_method, compression_method, filter_method));
}
void png_set_swap(png_structrp png_ptr) { KORVANET_LAZY_CALL(png, png_set_swap, void(), (png_ptr)); }
void png_set_write_fn(png_structrp png_ptr, png_voidp io_ptr, png_rw_ptr write_data_fn, png_flush_ptr output_flush_fn) {
  KORVANET_LAZY_CALL(png, png_set_write_fn, void(), (png_ptr, io_ptr, write_data_fn, output_flush_fn));
}
void png_write_info(png_structrp png_ptr, png_const_inforp info_ptr) {
  KORVANET_LAZY_CALL(png, png_write_info, void(), (png_ptr, info_ptr));
}
void png_write_image(png_structrp png_ptr, png_bytepp image) {
  KORVANET_LAZY_CALL(png, png_write_image, void(), (png_ptr, image));
}
void png_write_end(png_structrp png_ptr, png_inforp info_ptr) {
  KORVANET_LAZY_CALL(png, png_write_end, void(), (png_ptr, info_ptr));
}

}  // extern "C"
