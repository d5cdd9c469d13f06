// Capture-to-packet latency of the running software streamer: from the moment a frame's pixels come
// back from the X server (XShmGetImage, or XGetImage without shared memory, wrapped below) to the
// moment its kind-3 packet is taken off a device route on the other side (a broadcast channel of the
// binary routes' kind and capacity). The screen shows moving noise, so every picture is coded afresh.
// Needs an X display of 1920x1080: run it under `xvfb-run -a -s "-screen 0 1920x1080x24"`.
// Arguments: seconds per size (default 10).
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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
std::vector<Clock::time_point> captures;  // when each capture's pixels arrived

void captured() {
  const auto now = Clock::now();
  std::lock_guard lock(captures_mutex);
  captures.push_back(now);
}

}  // namespace

void on_screen_captured(const XImage*) { captured(); }

namespace korvanet::second_screen {
namespace {

using bench::kScreenHeight;
using bench::kScreenWidth;

struct Run {
  std::vector<double> latency_ms;
  std::size_t packets = 0, frames_captured = 0;
  double seconds = 0;
};

Run measure(std::uint32_t width, std::uint32_t height, std::uint32_t fps, int seconds) {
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
  if (!start_video_streamer(handle, kPrimaryDisplayId, width, height, fps, 0, 0, sink)) return {};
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
  // The streamer takes the newest waiting frame right after it sent the previous packet, or waits
  // for the next capture: so packet k carries the newest capture that had arrived when packet k - 1
  // went out, else the first one after it. The first second (encoder start-up) is left out.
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
  XInitThreads();
  std::atomic<bool> stop{false};
  std::thread painter([&] { bench::paint_moving_noise(stop); });
  struct Size {
    std::uint32_t width, height;
  };
  int status = 0;
  for (const auto [width, height] : {Size{1920, 1080}, Size{2388, 1668}}) {
    const auto run = second_screen::measure(width, height, 30, seconds);
    if (run.latency_ms.empty()) {
      std::fprintf(stderr, "%ux%u: no packets\n", width, height);
      status = 1;
      continue;
    }
    std::printf(
        "%ux%u at 30 fps: %zu packets from %zu captures in %.1f s (%.1f packets/s); capture to packet "
        "p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        width, height, run.packets, run.frames_captured, run.seconds, run.packets / run.seconds,
        bench::percentile(run.latency_ms, 0.5), bench::percentile(run.latency_ms, 0.99),
        bench::percentile(run.latency_ms, 1.0));
  }
  stop.store(true);
  painter.join();
  return status;
}
