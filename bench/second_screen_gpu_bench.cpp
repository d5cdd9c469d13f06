// The pipelined hardware loop against the software loop on the same emulated frames: packets per
// second and capture-to-packet latency of the running streamer at 1920x1080, 30 fps, once with the
// backend setting "software" (GDI capture, OpenH264 in the streamer) and once with "hardware" (the
// emulated duplication and the emulated driver's encoder transform, which encodes with OpenH264 too).
// A capture is the moment new screen content first came back from the X server (XShmGetImage or
// XGetImage, wrapped below, whose result differs from the previous one); a packet is taken off a
// device route on the other side (a broadcast channel of the binary routes' kind and capacity). The
// screen shows moving noise, repainted 30 times a second.
// Needs an X display of 1920x1080: run it under `xvfb-run -a -s "-screen 0 1920x1080x24"`.
// Arguments: seconds per run (default 10).
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/broadcast.hpp"
#include "latency_stats.hpp"
#include "protocol/media_packet.hpp"
#include "second_screen/display_records.hpp"
#include "second_screen/video_streamer.hpp"

// Last: Xlib's macros clash with the project's names.
#include "x_screen_load.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex captures_mutex;
std::vector<Clock::time_point> captures;  // when each new content arrived
std::uint64_t last_hash = 0;

void captured(const XImage* image) {
  const auto now = Clock::now();
  const std::size_t length = std::size_t(image->bytes_per_line) * image->height;
  const std::size_t step = std::max<std::size_t>(length / 8192, 4);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < length; i += step)
    hash = (hash ^ static_cast<unsigned char>(image->data[i])) * 0x100000001b3ull;
  std::lock_guard lock(captures_mutex);
  if (hash == last_hash) return;
  last_hash = hash;
  captures.push_back(now);
}

}  // namespace

void on_screen_captured(const XImage* image) { captured(image); }

namespace korvanet::second_screen {
namespace {

using bench::kScreenHeight;
using bench::kScreenWidth;

struct Run {
  std::vector<double> latency_ms;
  std::size_t packets = 0, frames_captured = 0;
  double seconds = 0;
};

Run measure(const char* backend, int seconds) {
  ::setenv("KORVANET_WINDOWS_SECOND_SCREEN_BACKEND", backend, 1);
  {
    std::lock_guard lock(captures_mutex);
    captures.clear();
  }
  BroadcastSender<server::SharedBytes> route(64);
  auto device = route.subscribe();
  auto sink = std::make_shared<const SessionVideoSink>([&route](server::SharedBytes bytes) { route.send(bytes); });
  std::vector<Clock::time_point> arrivals;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    while (!done.load()) {
      auto got = device.recv(std::chrono::milliseconds(100));
      if (!got.has_value()) continue;
      const auto at = Clock::now();
      auto packet = server::decode_media_packet(*got.value);
      if (packet && packet->kind == 3) arrivals.push_back(at);
    }
  });
  VideoStreamerHandle handle;
  if (!start_video_streamer(handle, kPrimaryDisplayId, kScreenWidth, kScreenHeight, 30, 0, 0, sink)) return {};
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop_video_streamer(handle);
  done.store(true);
  receiver.join();
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<Clock::time_point> taken;
  {
    std::lock_guard lock(captures_mutex);
    taken = captures;
  }
  run.packets = arrivals.size();
  run.frames_captured = taken.size();
  // Packet k carries the newest capture that had arrived when packet k - 1 went out (both loops take
  // the newest waiting frame once the previous one is sent), else the first one after it. The first
  // second (encoder start-up) is left out.
  std::size_t next = 0;
  for (std::size_t k = 0; k < arrivals.size() && next < taken.size(); ++k) {
    std::size_t frame = next;
    if (k > 0)
      while (frame + 1 < taken.size() && taken[frame + 1] <= arrivals[k - 1]) ++frame;
    next = frame + 1;
    if (arrivals[k] - started < std::chrono::seconds(1) || taken[frame] > arrivals[k]) continue;
    run.latency_ms.push_back(bench::micros(arrivals[k] - taken[frame]) / 1000.0);
  }
  return run;
}

}  // namespace
}  // namespace korvanet::second_screen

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
    const auto run = second_screen::measure(backend, seconds);
    if (run.latency_ms.empty()) {
      std::fprintf(stderr, "%s: no packets\n", backend);
      status = 1;
      continue;
    }
    std::printf(
        "%s loop, 1920x1080 at 30 fps: %zu packets from %zu new captures in %.1f s (%.1f packets/s); capture to "
        "packet p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        backend, run.packets, run.frames_captured, run.seconds, run.packets / run.seconds,
        bench::percentile(run.latency_ms, 0.5), bench::percentile(run.latency_ms, 0.99),
        bench::percentile(run.latency_ms, 1.0));
  }
  stop.store(true);
  painter.join();
  std::filesystem::remove(description);
  return status;
}
