// libwebp, opened with the first WebP picture decoded (an icon or artwork).
#include <webp/decode.h>

#include "platform/lazy/lazy_library.hpp"

namespace {
korvanet::platform::lazy::LazyLibrary webp(KORVANET_WEBP_SONAME);
}  // namespace

extern "C" {

// Without the library no picture has features, so the decoders below are not reached.
VP8StatusCode WebPGetFeaturesInternal(const uint8_t* data, size_t data_size, WebPBitstreamFeatures* features,
                                      int version) {
  KORVANET_LAZY_CALL(webp, WebPGetFeaturesInternal, VP8_STATUS_UNSUPPORTED_FEATURE,
                     (data, data_size, features, version));
}

uint8_t* WebPDecodeRGBAInto(const uint8_t* data, size_t data_size, uint8_t* output_buffer, size_t output_buffer_size,
                            int output_stride) {
  KORVANET_LAZY_CALL(webp, WebPDecodeRGBAInto, nullptr,
                     (data, data_size, output_buffer, output_buffer_size, output_stride));
}

uint8_t* WebPDecodeRGBInto(const uint8_t* data, size_t data_size, uint8_t* output_buffer, size_t output_buffer_size,
                           int output_stride) {
  KORVANET_LAZY_CALL(webp, WebPDecodeRGBInto, nullptr,
                     (data, data_size, output_buffer, output_buffer_size, output_stride));
}

}  // extern "C"
