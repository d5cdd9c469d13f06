// libyuv (and the JPEG library it needs), opened with the first camera frame it converts.
#include <libyuv/convert_from_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include "platform/lazy/lazy_library.hpp"

namespace {
korvanet::platform::lazy::LazyLibrary yuv(KORVANET_YUV_SONAME);
constexpr int kNotLoaded = -1;  // the library's own answer to arguments it refuses
}  // namespace

namespace libyuv {
extern "C" {

int ARGBRotate(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_argb, int dst_stride_argb, int src_width,
               int src_height, enum RotationMode mode) {
  KORVANET_LAZY_CALL(yuv, ARGBRotate, kNotLoaded,
                     (src_argb, src_stride_argb, dst_argb, dst_stride_argb, src_width, src_height, mode));
}

int ARGBToRGB24(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_rgb24, int dst_stride_rgb24, int width,
                int height) {
  KORVANET_LAZY_CALL(yuv, ARGBToRGB24, kNotLoaded,
                     (src_argb, src_stride_argb, dst_rgb24, dst_stride_rgb24, width, height));
}

int NV12ToI420Rotate(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv, int src_stride_uv, uint8_t* dst_y,
                     int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
                     int height, enum RotationMode mode) {
  KORVANET_LAZY_CALL(yuv, NV12ToI420Rotate, kNotLoaded,
                     (src_y, src_stride_y, src_uv, src_stride_uv, dst_y, dst_stride_y, dst_u, dst_stride_u, dst_v,
                      dst_stride_v, width, height, mode));
}

}  // extern "C"
}  // namespace libyuv
