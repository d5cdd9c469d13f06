// A stand-in for the camera component's in-process library: it keeps no camera, it records every
// call as one JSON line appended to the file named by KORVANET_STAND_IN_CAMERA_RECORD, so tests
// can see the sizes, the number of frames and what each frame held (the sum of its bytes and its
// first and last pixel, 3 bytes each).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct Camera {
  std::int32_t width;
  std::int32_t height;
  std::uint64_t frames;
};

std::mutex record_mutex;

void record(const char* format, auto... values) {
  const char* path = std::getenv("KORVANET_STAND_IN_CAMERA_RECORD");
  if (path == nullptr) return;
  std::lock_guard lock(record_mutex);
  if (FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, format, values...);
    std::fclose(out);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* scCreateCamera(std::int32_t width, std::int32_t height, float fps) {
  if (width <= 0 || height <= 0) return nullptr;
  record("{\"call\":\"create\",\"width\":%d,\"height\":%d,\"fps\":%g}\n", width, height, static_cast<double>(fps));
  return new Camera{width, height, 0};
}

__attribute__((visibility("default"))) std::int32_t scSendFrame(void* handle, const std::uint8_t* pixels) {
  auto* camera = static_cast<Camera*>(handle);
  const std::size_t bytes = static_cast<std::size_t>(camera->width) * static_cast<std::size_t>(camera->height) * 3;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes; ++i) sum += pixels[i];
  ++camera->frames;
  const std::uint8_t* last = pixels + bytes - 3;
  record(
      "{\"call\":\"frame\",\"width\":%d,\"height\":%d,\"frames\":%llu,\"sum\":%llu,\"first\":[%u,%u,%u],"
      "\"last\":[%u,%u,%u]}\n",
      camera->width, camera->height, static_cast<unsigned long long>(camera->frames),
      static_cast<unsigned long long>(sum), pixels[0], pixels[1], pixels[2], last[0], last[1], last[2]);
  return 0;
}

__attribute__((visibility("default"))) void scDeleteCamera(void* handle) {
  auto* camera = static_cast<Camera*>(handle);
  record("{\"call\":\"delete\",\"width\":%d,\"height\":%d,\"frames\":%llu}\n", camera->width, camera->height,
         static_cast<unsigned long long>(camera->frames));
  delete camera;
}
}
