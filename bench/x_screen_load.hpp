// What the second-screen benchmarks share: the capture's X calls wrapped, so each program learns the
// moment a capture's pixels come back (it defines `on_screen_captured`), and a painter of moving
// noise over gradients. Defines functions: include it in one file of a program, after the project's
// headers (Xlib's macros clash with their names).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

// Called with each image the X server returned to the capture.
void on_screen_captured(const XImage* image);

// The capture's own X calls resolve here first; each forwards to the library's.
extern "C" Bool XShmGetImage(Display* display, Drawable d, XImage* image, int x, int y, unsigned long plane_mask) {
  using Real = Bool (*)(Display*, Drawable, XImage*, int, int, unsigned long);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XShmGetImage"));
  const Bool ok = real(display, d, image, x, y, plane_mask);
  if (ok) on_screen_captured(image);
  return ok;
}
extern "C" XImage* XGetImage(Display* display, Drawable d, int x, int y, unsigned int width, unsigned int height,
                             unsigned long plane_mask, int format) {
  using Real = XImage* (*)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XGetImage"));
  XImage* image = real(display, d, x, y, width, height, plane_mask, format);
  if (image) on_screen_captured(image);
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

}  // namespace korvanet::bench
