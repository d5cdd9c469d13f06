// What the second-screen benchmarks share: the capture's X calls wrapped, so each program learns the
// moment a capture's pixels come back (it defines `on_screen_captured` and records the captures it
// counts), a painter of moving noise over gradients, and one measured run of the streamer. Defines
// functions: include it in one file of a program, after the project's headers (Xlib's macros clash
// with their names).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/broadcast.hpp"
#include "latency_stats.hpp"
#include "protocol/media_packet.hpp"
#include "second_screen/display_records.hpp"
#include "second_screen/video_streamer.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

// Called with each image the X server returned to the capture, and the moment just before the
// capture asked for it; it may change the image's pixels before the capture reads them.
void on_screen_captured(XImage* image, std::chrono::steady_clock::time_point requested_at);

// The capture's own X calls come here (the benchmarks link with --wrap for both); each forwards to
// the real one.
extern "C" Bool __real_XShmGetImage(Display*, Drawable, XImage*, int, int, unsigned long);
extern "C" XImage* __real_XGetImage(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int);
extern "C" Bool __wrap_XShmGetImage(Display* display, Drawable d, XImage* image, int x, int y,
                                    unsigned long plane_mask) {
  const auto requested_at = std::chrono::steady_clock::now();
  const Bool ok = __real_XShmGetImage(display, d, image, x, y, plane_mask);
  if (ok) on_screen_captured(image, requested_at);
  return ok;
}
extern "C" XImage* __wrap_XGetImage(Display* display, Drawable d, int x, int y, unsigned int width, unsigned int height,
                                    unsigned long plane_mask, int format) {
  const auto requested_at = std::chrono::steady_clock::now();
  XImage* image = __real_XGetImage(display, d, x, y, width, height, plane_mask, format);
  if (image) on_screen_captured(image, requested_at);
  return image;
}

namespace korvanet::bench {

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;

// Paints noise over gradients on the root window, shifted each step, about 30 times a second until
// `stop`.
inline void paint_moving_noise(const std::atomic<bool>& stop) {
  constexpr int kSlide = 256;
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const ::Window root = DefaultRootWindow(display);
  const int width = kScreenWidth + kSlide;
  auto* data = static_cast<char*>(std::malloc(std::size_t(width) * kScreenHeight * 4));
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, data, width,
                               kScreenHeight, 32, 0);
  std::mt19937 random(7);
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < width; ++x)
      XPutPixel(image, x, y, (((x & 255) << 16) | (((y * 2) & 255) << 8) | ((x ^ y) & 255)) ^ (random() & 0x1F1F1F));
  GC gc = XCreateGC(display, root, 0, nullptr);
  for (int step = 0; !stop.load(); ++step) {
    XPutImage(display, root, gc, image, (step * 8) % kSlide, 0, 0, 0, kScreenWidth, kScreenHeight);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  XFreeGC(display, gc);
  XDestroyImage(image);
  XCloseDisplay(display);
}

// Pixel (x, y) of busy picture `f` (of 8): noise over moving gradients, exactly the frames of
// bench/second_screen_encode_bench.cpp (`random` advances once a pixel, in row order from picture 0).
inline std::uint32_t busy_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t f, std::mt19937& random) {
  const std::uint32_t noise = random() & 31;
  const auto b = static_cast<std::uint8_t>((x + f * 16) + noise);
  const auto g = static_cast<std::uint8_t>((y * 2 + f * 8) ^ noise);
  const auto r = static_cast<std::uint8_t>((x ^ y) + f * 4);
  return 0xFF000000u | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
}

// Paints the 8 busy pictures over the whole root window in turn, about 30 a second until `stop`.
inline void paint_busy_frames(const std::atomic<bool>& stop) {
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const ::Window root = DefaultRootWindow(display);
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  std::vector<XImage*> images;
  std::mt19937 random(7);
  for (std::uint32_t f = 0; f < 8; ++f) {
    auto* data = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
    XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, data, width,
                                 height, 32, 0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        XPutPixel(image, x, y, busy_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), f, random));
    images.push_back(image);
  }
  GC gc = XCreateGC(display, root, 0, nullptr);
  for (std::size_t step = 0; !stop.load(); ++step) {
    XPutImage(display, root, gc, images[step % images.size()], 0, 0, 0, 0, width, height);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  XFreeGC(display, gc);
  for (XImage* image : images) XDestroyImage(image);
  XCloseDisplay(display);
}

using Clock = std::chrono::steady_clock;

inline std::mutex capture_mutex;
inline std::vector<Clock::time_point> capture_times;  // the captures the program counts

inline void record_capture(Clock::time_point at) {
  std::lock_guard lock(capture_mutex);
  capture_times.push_back(at);
}

struct StreamRun {
  std::vector<double> latency_ms;
  std::size_t packets = 0, frames_captured = 0;
  double seconds = 0;
};

// Streams the primary display for `seconds` through a device route (a broadcast channel of the
// binary routes' kind and capacity); each kind-3 packet goes to on_packet(arrival time, payload) on
// the receiving thread. When streaming started: the time it began and how long it ran.
struct StreamWindow {
  Clock::time_point started;
  double seconds = 0;
};
template <class OnPacket>
std::optional<StreamWindow> stream_primary_display(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                   int seconds, OnPacket on_packet) {
  using namespace second_screen;
  BroadcastSender<server::SharedBytes> route(64);
  auto device = route.subscribe();
  auto sink = std::make_shared<const SessionVideoSink>([&route](server::SharedBytes bytes) { route.send(bytes); });
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    while (!done.load()) {
      auto got = device.recv(std::chrono::milliseconds(100));
      if (!got.has_value()) continue;
      const auto at = Clock::now();
      auto packet = server::decode_media_packet(*got.value);
      if (packet && packet->kind == 3) on_packet(at, std::move(packet->payload));
    }
  });
  VideoStreamerHandle handle;
  if (!start_video_streamer(handle, kPrimaryDisplayId, width, height, fps, 0, 0, sink)) {
    done.store(true);
    receiver.join();
    return std::nullopt;
  }
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop_video_streamer(handle);
  done.store(true);
  receiver.join();
  return StreamWindow{started, std::chrono::duration<double>(Clock::now() - started).count()};
}

// Streams the primary display for `seconds` and pairs each kind-3 packet with the capture it carries.
inline StreamRun measure_streamer(std::uint32_t width, std::uint32_t height, std::uint32_t fps, int seconds) {
  {
    std::lock_guard lock(capture_mutex);
    capture_times.clear();
  }
  std::vector<Clock::time_point> arrivals;
  const auto window = stream_primary_display(width, height, fps, seconds,
                                             [&](Clock::time_point at, auto&&) { arrivals.push_back(at); });
  if (!window) return {};
  const auto started = window->started;
  StreamRun run;
  run.seconds = window->seconds;
  std::vector<Clock::time_point> taken;
  {
    std::lock_guard lock(capture_mutex);
    taken = capture_times;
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
    run.latency_ms.push_back(micros(arrivals[k] - taken[frame]) / 1000.0);
  }
  return run;
}

// One line of figures for a run; false (with a line on standard error) when it measured nothing.
inline bool print_run(const char* label, const char* captures, const StreamRun& run) {
  if (run.latency_ms.empty()) {
    std::fprintf(stderr, "%s: no packets\n", label);
    return false;
  }
  std::printf(
      "%s at 30 fps: %zu packets from %zu %s in %.1f s (%.1f packets/s); capture to packet p50 %.2f ms, "
      "p99 %.2f ms, max %.2f ms\n",
      label, run.packets, run.frames_captured, captures, run.seconds, run.packets / run.seconds,
      percentile(run.latency_ms, 0.5), percentile(run.latency_ms, 0.99), percentile(run.latency_ms, 1.0));
  return true;
}

}  // namespace korvanet::bench
