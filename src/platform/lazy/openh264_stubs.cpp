// OpenH264, opened with the first encoder (a second screen, or an emulated encoder transform).
#include <wels/codec_api.h>

#include "platform/lazy/lazy_library.hpp"

namespace {
korvanet::platform::lazy::LazyLibrary openh264(KORVANET_OPENH264_SONAME);
constexpr int kNotLoaded = 1;  // the library's own failure code
}  // namespace

extern "C" int WelsCreateSVCEncoder(ISVCEncoder** encoder) {
  *encoder = nullptr;
  KORVANET_LAZY_CALL(openh264, WelsCreateSVCEncoder, kNotLoaded, (encoder));
}

extern "C" void WelsDestroySVCEncoder(ISVCEncoder* encoder) {
  KORVANET_LAZY_CALL(openh264, WelsDestroySVCEncoder, void(), (encoder));
}
