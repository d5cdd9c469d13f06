// This program's X screen (its own Xvfb, see tests/CMakeLists.txt) and the emulated desktop over
// it: the primary monitor 640x360 at (0, 0) on an NVIDIA adapter, the virtual monitor 1280x720 at
// (640, 0). The description's scripts for the graphics duplication and the encoder transforms are
// read anew by the emulation, so each test writes its own; the metrics log and the journal live in
// a folder of this process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros clash with the project's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvanet::second_screen::testing {

using nlohmann::json;

constexpr int kScreenWidth = 1920, kScreenHeight = 720;
constexpr int kPrimaryWidth = 640, kPrimaryHeight = 360;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Blocks of 80 x 60 on the primary monitor, shifted by `phase` pixels; a gradient elsewhere.
inline Rgb pattern(int x, int y, int phase) {
  if (x < kPrimaryWidth && y < kPrimaryHeight) {
    const int bx = (x + phase) / 80, by = y / 60;
    return {static_cast<std::uint8_t>(30 + (bx % 8) * 28), static_cast<std::uint8_t>(30 + by * 36),
            static_cast<std::uint8_t>(bx % 2 ? 200 : 60)};
  }
  return {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(y & 255), 128};
}

class GpuScreen {
 public:
  GpuScreen() {
    ::setenv("KORVANET_EMULATED_DESKTOP", description_path().c_str(), 1);
    ::setenv("KORVANET_EMULATION_JOURNAL", (dir_.path() / "journal.jsonl").c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    script(json::object());
    XInitThreads();
    display = XOpenDisplay(nullptr);
    if (!display) return;
    root = DefaultRootWindow(display);
    paint(0, 0, 0, kScreenWidth, kScreenHeight);
    pointer_at(kPrimaryWidth + 600, 500);  // away from the primary monitor
  }

  // Rewrites the description: the monitors and the given members ("duplication", "encoderTransforms").
  void script(const json& members) {
    json description = {
        {"monitors",
         {{{"deviceName", "\\\\.\\DISPLAY1"},
           {"x", 0},
           {"y", 0},
           {"width", kPrimaryWidth},
           {"height", kPrimaryHeight},
           {"primary", true},
           {"adapter", "NVIDIA GeForce RTX 3070"},
           {"adapterId", "PCI\\VEN_10DE&DEV_2484"},
           {"modes", {{{"width", kPrimaryWidth}, {"height", kPrimaryHeight}}, {{"width", 800}, {"height", 600}}}}},
          {{"deviceName", "\\\\.\\DISPLAY2"},
           {"x", kPrimaryWidth},
           {"y", 0},
           {"width", 1280},
           {"height", 720},
           {"adapter", "Korvanet Virtual Display"}}}}};
    for (const auto& [key, value] : members.items()) description[key] = value;
    std::ofstream(description_path(), std::ios::binary | std::ios::trunc) << description.dump();
  }

  // Paints the pattern of `phase` over the rectangle.
  void paint(int phase, int left, int top, int width, int height) {
    std::lock_guard lock(mutex_);
    auto* data = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
    XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, data, width,
                                 height, 32, 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Rgb c = pattern(left + x, top + y, phase);
        XPutPixel(image, x, y, (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b);
      }
    }
    GC gc = XCreateGC(display, root, 0, nullptr);
    XPutImage(display, root, gc, image, 0, 0, left, top, width, height);
    XFreeGC(display, gc);
    XDestroyImage(image);
    XSync(display, False);
  }
  void paint_primary(int phase) { paint(phase, 0, 0, kPrimaryWidth, kPrimaryHeight); }

  void pointer_at(int x, int y) {
    std::lock_guard lock(mutex_);
    XWarpPointer(display, 0, root, 0, 0, 0, 0, x, y);
    XSync(display, False);
  }

  // Journal entries of `effect` written since the previous call (for any effect).
  std::vector<json> take_journal(const std::string& effect) {
    std::vector<json> out;
    std::ifstream in(dir_.path() / "journal.jsonl");
    std::string line;
    std::size_t index = 0;
    while (std::getline(in, line)) {
      if (index++ < journal_seen_) continue;
      auto entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("effect", "") == effect) out.push_back(entry);
    }
    journal_seen_ = index;
    return out;
  }

  // The metrics log's lines; `clear` empties it afterwards.
  std::vector<std::string> metrics(bool clear = false) {
    const auto path = dir_.path() / "Korvanet-stream-metrics.log";
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    in.close();
    if (clear) std::filesystem::remove(path);
    return lines;
  }

  ::Display* display = nullptr;
  ::Window root = 0;

 private:
  std::filesystem::path description_path() const { return dir_.path() / "desktop.json"; }

  korvanet::testing::TempDir dir_;
  std::mutex mutex_;
  std::size_t journal_seen_ = 0;
};

inline GpuScreen& gpu_screen() {
  static GpuScreen s;
  return s;
}
inline GpuScreen& gpu_screen_at_start = gpu_screen();

}  // namespace korvanet::second_screen::testing
