// The pipelined hardware loop against the software loop on the same emulated frames: packets per
// second and capture-to-packet latency of the running streamer at 1920x1080, 30 fps, once with the
// backend setting "software" (GDI capture, OpenH264 in the streamer) and once with "hardware" (the
// emulated duplication and the emulated driver's encoder transform, which encodes with OpenH264 too).
// A capture is the moment new screen content first came back from the X server (XShmGetImage or
// XGetImage, wrapped in x_screen_load.hpp, whose result differs from the previous one); a packet is taken off a
// device route on the other side (a broadcast channel of the binary routes' kind and capacity). The
// screen shows moving noise, repainted 30 times a second.
// Needs an X display of 1920x1080: run it under `xvfb-run -a -s "-screen 0 1920x1080x24"`.
// Arguments: seconds per run (default 10).
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Last: Xlib's macros clash with the project's names.
#include "x_screen_load.hpp"

namespace {
std::uint64_t last_hash = 0;  // of the last capture counted, under the capture lock
}  // namespace

// Counts a capture only when its content is new (sampled FNV-1a over the image).
void on_screen_captured(XImage* image, std::chrono::steady_clock::time_point) {
  const auto now = korvanet::bench::Clock::now();
  const std::size_t length = std::size_t(image->bytes_per_line) * image->height;
  const std::size_t step = std::max<std::size_t>(length / 8192, 4);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < length; i += step)
    hash = (hash ^ static_cast<unsigned char>(image->data[i])) * 0x100000001b3ull;
  {
    std::lock_guard lock(korvanet::bench::capture_mutex);
    if (hash == last_hash) return;
    last_hash = hash;
  }
  korvanet::bench::record_capture(now);
}

int main(int argc, char** argv) {
  using namespace korvanet;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  // The emulated desktop: one 1920x1080 monitor on an NVIDIA adapter with one hardware encoder.
  const auto description = std::filesystem::temp_directory_path() / "korvanet-gpu-bench-desktop.json";
  std::ofstream(description) << R"({"monitors": [{"deviceName": "\\\\.\\DISPLAY1", "x": 0, "y": 0, "width": 1920,
      "height": 1080, "primary": true, "adapter": "NVIDIA GeForce RTX 3070", "adapterId": "PCI\\VEN_10DE&DEV_2484"}],
      "encoderTransforms": [{}]})";
  ::setenv("KORVANET_EMULATED_DESKTOP", description.c_str(), 1);
  XInitThreads();
  std::atomic<bool> stop{false};
  std::thread painter([&] { bench::paint_moving_noise(stop); });
  int status = 0;
  for (const char* backend : {"software", "hardware"}) {
    ::setenv("KORVANET_WINDOWS_SECOND_SCREEN_BACKEND", backend, 1);
    const std::string label = std::string(backend) + " loop, 1920x1080";
    if (!bench::print_run(label.c_str(), "new captures", bench::measure_streamer(1920, 1080, 30, seconds))) status = 1;
  }
  stop.store(true);
  painter.join();
  std::filesystem::remove(description);
  return status;
}
