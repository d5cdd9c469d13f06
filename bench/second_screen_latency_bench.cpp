// Capture-to-packet latency of the running software streamer: from the moment a frame's pixels come
// back from the X server (XShmGetImage, or XGetImage without shared memory, wrapped in x_screen_load.hpp) to the
// moment its kind-3 packet is taken off a device route on the other side (a broadcast channel of the
// binary routes' kind and capacity). The screen shows moving noise, so every picture is coded afresh.
// Needs an X display of 1920x1080: run it under `xvfb-run -a -s "-screen 0 1920x1080x24"`.
// Arguments: seconds per size (default 10).
#include <cstdlib>
#include <string>

// Last: Xlib's macros clash with the project's names.
#include "x_screen_load.hpp"

void on_screen_captured(const XImage*) { korvanet::bench::record_capture(korvanet::bench::Clock::now()); }

int main(int argc, char** argv) {
  using namespace korvanet;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  XInitThreads();
  std::atomic<bool> stop{false};
  std::thread painter([&] { bench::paint_moving_noise(stop); });
  struct Size {
    std::uint32_t width, height;
  };
  int status = 0;
  for (const auto [width, height] : {Size{1920, 1080}, Size{2388, 1668}}) {
    const std::string label = std::to_string(width) + "x" + std::to_string(height);
    if (!bench::print_run(label.c_str(), "captures", bench::measure_streamer(width, height, 30, seconds))) status = 1;
  }
  stop.store(true);
  painter.join();
  return status;
}
