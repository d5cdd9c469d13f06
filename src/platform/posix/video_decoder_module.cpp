// The H.264 decoder lives in a module loaded when the first camera stream arrives, so the program
// starts without libavcodec and the many codec libraries it brings (a third of a headless start).
#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "platform/video_decoder.hpp"

// Defined when a program links the decoder in (the sanitizer builds, tests, benchmarks); null
// otherwise.
extern "C" __attribute__((weak)) korvanet::platform::VideoDecoder* korvanet_create_h264_decoder();

namespace korvanet::platform {

namespace {

// The build's korvanet_video_decoder, found through the program's run path (its own folder).
constexpr const char* kModuleName = "korvanet-video-decoder.so";

using DecoderEntry = VideoDecoder* (*)();

DecoderEntry decoder_entry() {
  if (korvanet_create_h264_decoder != nullptr) return &korvanet_create_h264_decoder;
  // Never closed: decoders made from it may live until the process ends.
  void* handle = ::dlopen(kModuleName, RTLD_NOW | RTLD_LOCAL);
  void* entry = handle ? ::dlsym(handle, "korvanet_create_h264_decoder") : nullptr;
  if (entry == nullptr) std::fprintf(stderr, "[camera] the H.264 decoder module did not load: %s\n", ::dlerror());
  return reinterpret_cast<DecoderEntry>(entry);
}

}  // namespace

std::unique_ptr<VideoDecoder> create_h264_decoder() {
  static const DecoderEntry entry = decoder_entry();
  if (entry == nullptr) return nullptr;
  return std::unique_ptr<VideoDecoder>(entry());
}

}  // namespace korvanet::platform
