// The Brotli decoder, opened with the first file of the desktop page served (never in headless mode).
#include <brotli/decode.h>

#include "platform/lazy/lazy_library.hpp"

namespace {
korvanet::platform::lazy::LazyLibrary brotli(KORVANET_BROTLIDEC_SONAME);
}  // namespace

extern "C" BrotliDecoderResult BrotliDecoderDecompress(size_t encoded_size, const uint8_t* encoded_buffer,
                                                       size_t* decoded_size, uint8_t* decoded_buffer) {
  KORVANET_LAZY_CALL(brotli, BrotliDecoderDecompress, BROTLI_DECODER_RESULT_ERROR,
                     (encoded_size, encoded_buffer, decoded_size, decoded_buffer));
}
