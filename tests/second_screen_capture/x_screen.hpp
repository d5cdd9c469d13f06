// This program's X screen (it runs under its own Xvfb, see tests/CMakeLists.txt) and the emulated
// desktop over it: primary monitor 1920x1080 at (0, 0) painted in blocks of one colour, the virtual
// monitor 2560x1600 at (1920, 0) in a gradient of distinct pixels.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

// Last: Xlib's macros clash with the project's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvanet::second_screen::testing {

using nlohmann::json;

constexpr int kScreenWidth = 4480, kScreenHeight = 1600;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Primary: 4 x 4 blocks of 480 x 270.
inline Rgb block_colour(int x, int y) {
  return {static_cast<std::uint8_t>(40 + (x / 480) * 50), static_cast<std::uint8_t>(40 + (y / 270) * 50), 200};
}
inline Rgb pattern(int x, int y) {  // X screen coordinates
  if (x < 1920) return y < 1080 ? block_colour(x, y) : Rgb{};
  const int vx = x - 1920;
  return {static_cast<std::uint8_t>(vx & 255), static_cast<std::uint8_t>(y & 255),
          static_cast<std::uint8_t>(((vx >> 8) + (y >> 8) * 16) & 255)};
}

inline Rgb at(std::span<const std::uint8_t> frame, std::uint32_t width, int x, int y) {
  const std::size_t i = (std::size_t(y) * width + x) * 4;
  return {frame[i + 2], frame[i + 1], frame[i]};
}

// Sets the emulated desktop and paints the X screen before any test runs.
struct Screen {
  korvanet::testing::TempDir dir;
  ::Display* display = nullptr;
  ::Window root = 0;

  Screen() {
    const json description = {
        {"monitors",
         {{{"deviceName", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"primary", true}},
          {{"deviceName", "\\\\.\\DISPLAY2"},
           {"x", 1920},
           {"y", 0},
           {"width", 2560},
           {"height", 1600},
           {"adapter", "Korvanet Virtual Display"},
           {"modes", {{{"width", 2560}, {"height", 1600}}, {{"width", 1920}, {"height", 1080}}}}}}}};
    korvanet::testing::write_text(dir.path() / "desktop.json", description.dump());
    ::setenv("KORVANET_EMULATED_DESKTOP", (dir.path() / "desktop.json").c_str(), 1);
    XInitThreads();
    display = XOpenDisplay(nullptr);
    if (!display) return;
    root = DefaultRootWindow(display);
    auto* data = static_cast<char*>(std::malloc(std::size_t(kScreenWidth) * kScreenHeight * 4));
    XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, data,
                                 kScreenWidth, kScreenHeight, 32, 0);
    for (int y = 0; y < kScreenHeight; ++y) {
      for (int x = 0; x < kScreenWidth; ++x) {
        const Rgb c = pattern(x, y);
        XPutPixel(image, x, y, (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b);
      }
    }
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, 0, 0, kScreenWidth, kScreenHeight);
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSync(display, False);
  }
  // Paints the primary monitor's blocks shifted left by `offset` pixels.
  void paint_blocks(int offset) {
    auto* data = static_cast<char*>(std::malloc(std::size_t(1920) * 1080 * 4));
    XImage* image =
        XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, data, 1920, 1080, 32, 0);
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) {
        const Rgb c = block_colour(x + offset, y);
        XPutPixel(image, x, y, (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b);
      }
    }
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, 0, 0, 1920, 1080);
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSync(display, False);
  }
  void pointer_at(int x, int y) {
    XWarpPointer(display, 0, root, 0, 0, 0, 0, x, y);
    XSync(display, False);
  }
};
inline Screen& screen() {
  static Screen s;
  return s;
}
inline Screen& screen_at_start = screen();

}  // namespace korvanet::second_screen::testing
