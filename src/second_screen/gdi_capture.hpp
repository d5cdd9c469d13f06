// The pixels of one desktop monitor for the video streamer: `GdiCapture` copies the monitor's
// rectangle into a 32-bit frame of the stream's size (scaled and letterboxed when the shapes
// differ) and draws the mouse cursor into it; the capture thread "korvanet-windows-capture" runs
// it in a loop and hands each frame over a one-frame slot, newest frame wins.
//
// Frame format: 4 bytes a pixel (B, G, R, unused), rows top-down, no padding; letterbox bars are
// zero bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "platform/display.hpp"
#include "platform/screen_capture.hpp"
#include "second_screen/display_records.hpp"

namespace korvanet::second_screen {

// The monitor rectangle is looked up again at most this often.
inline constexpr std::chrono::milliseconds kGeometryRefresh{500};

struct GdiCapture {
  std::chrono::steady_clock::time_point geometry_checked_at;
  std::unique_ptr<platform::CaptureSurface> surface;  // the desktop source and the frame it draws into
  std::uint64_t pixel_bytes = 0;
  std::uint64_t last_cursor = 0;  // the cursor whose hotspot is cached; 0: none yet
  std::uint32_t display_id = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::int32_t monitor_x = 0;
  std::int32_t monitor_y = 0;
  std::int32_t monitor_width = 0;
  std::int32_t monitor_height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  bool cursor_logged = false;
  platform::Displays* displays = &platform::displays();  // where the geometry refresh looks
};

// A capture of `record` (the monitor `display_id` names) into frames of width x height (even, at
// least 2). Errors: the desktop's text when no capture surface can be made, "Windows primary
// display has invalid capture dimensions" for an empty monitor.
Result<GdiCapture> create_gdi_capture(std::uint32_t display_id, const DisplayRecord& record, std::uint32_t width,
                                      std::uint32_t height, platform::Displays& displays = platform::displays());

// Where the monitor image lies in the frame, and how it is copied.
struct FrameFit {
  std::int32_t image_x = 0;
  std::int32_t image_y = 0;
  std::int32_t image_width = 0;
  std::int32_t image_height = 0;
  bool clear = false;   // letterboxed: the frame is zeroed first
  bool scaled = false;  // scaled copy rather than a plain one
  bool operator==(const FrameFit&) const = default;
};
FrameFit fit_frame(std::int32_t monitor_width, std::int32_t monitor_height, std::uint32_t frame_width,
                   std::uint32_t frame_height);

// Captures one frame and composes the cursor. The view stays valid until the next call on the
// same record. Errors: "BitBlt failed: <error>", "StretchBlt failed".
Result<std::span<const std::uint8_t>> capture_gdi_frame(GdiCapture& capture);

// Draws the current cursor where it lies on the monitor, the monitor image occupying the given
// rectangle of the frame. Failures draw nothing (or keep the previous hotspot).
void compose_cursor(GdiCapture& capture, std::int32_t image_x, std::int32_t image_y, std::int32_t image_width,
                    std::int32_t image_height);

void release_gdi_capture(GdiCapture& capture);

// Turns a captured view into the frame handed over, written into `out` (a buffer used before, or
// empty). Runs on the capture thread, so the streamer gets frames ready to encode.
using FrameConversion = std::function<void(std::span<const std::uint8_t> pixels, std::vector<std::uint8_t>& out)>;

// The software path's slot: at most one frame, the newest.
struct FrameSlot {
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> frame;
  std::condition_variable ready;
  // Set before the capture thread starts; without it the frame is a copy of the pixels.
  FrameConversion convert;
  // Frames the streamer is done with, and replaced ones: the capture writes its next frame into one
  // of them instead of a new allocation.
  std::vector<std::vector<std::uint8_t>> spare;
};

// The hardware path's slot.
struct GpuFrame {
  std::vector<std::uint8_t> pixels;
  std::chrono::steady_clock::time_point captured_at;
  std::uint64_t capture_micros = 0;
};
struct GpuFrameSlot {
  std::mutex mutex;
  std::optional<GpuFrame> frame;
  std::condition_variable ready;
};

// 1,000,000 / max(fps, 1) microseconds.
std::chrono::microseconds frame_interval(std::uint32_t fps);

// The body of "korvanet-windows-capture": captures while `running` is set, one frame an interval;
// a capture error clears `running`, wakes every waiter and ends the loop. Releases the record.
void run_gdi_capture_thread(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<FrameSlot> slot,
                            GdiCapture capture, std::chrono::microseconds interval);

// Starts that body on its named thread; the error text when the thread cannot be created.
Result<std::thread> spawn_gdi_capture_thread(std::shared_ptr<std::atomic<bool>> running,
                                             std::shared_ptr<FrameSlot> slot, GdiCapture capture,
                                             std::chrono::microseconds interval);

}  // namespace korvanet::second_screen
