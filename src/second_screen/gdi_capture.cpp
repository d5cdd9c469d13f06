#include "second_screen/gdi_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "platform/named_thread.hpp"

namespace korvanet::second_screen {

namespace {

// The nearest integer, halves away from zero, saturated; NaN gives 0.
std::int32_t nearest(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::int32_t dimension(double v) {
  const std::int32_t d = nearest(v);
  return d < 2 ? 1 : d;
}

}  // namespace

Result<GdiCapture> create_gdi_capture(std::uint32_t display_id, const DisplayRecord& record, std::uint32_t width,
                                      std::uint32_t height, platform::Displays& displays) {
  if (record.width == 0 || record.height == 0 || width == 0 || height == 0 ||
      record.width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      record.height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("Windows primary display has invalid capture dimensions");
  }
  auto surface = platform::create_capture_surface(width, height);
  if (!surface) return fail(surface.error());
  GdiCapture capture;
  capture.geometry_checked_at = std::chrono::steady_clock::now();
  capture.surface = std::move(*surface);
  capture.pixel_bytes = std::uint64_t{width} * height * 4;
  capture.display_id = display_id;
  capture.frame_width = width;
  capture.frame_height = height;
  capture.monitor_x = record.x;
  capture.monitor_y = record.y;
  capture.monitor_width = static_cast<std::int32_t>(record.width);
  capture.monitor_height = static_cast<std::int32_t>(record.height);
  capture.displays = &displays;
  log_line(fmt::format("[korvanet-streamer] Capturing Windows monitor {} ({}) at ({}, {}) {}x{} into {}x{}",
                       record.device_name, record.label, record.x, record.y, record.width, record.height, width,
                       height));
  return capture;
}

FrameFit fit_frame(std::int32_t monitor_width, std::int32_t monitor_height, std::uint32_t frame_width,
                   std::uint32_t frame_height) {
  const double source_aspect = static_cast<double>(monitor_width) / monitor_height;
  const double frame_aspect = static_cast<double>(frame_width) / frame_height;
  const auto fw = static_cast<std::int32_t>(frame_width), fh = static_cast<std::int32_t>(frame_height);
  FrameFit fit;
  if (source_aspect > frame_aspect) {
    fit.image_width = dimension(static_cast<double>(frame_width));
    fit.image_height = dimension(frame_width / source_aspect);
  } else {
    fit.image_height = dimension(static_cast<double>(frame_height));
    fit.image_width = dimension(frame_height * source_aspect);
  }
  fit.image_x = (fw - fit.image_width) / 2;
  fit.image_y = (fh - fit.image_height) / 2;
  fit.clear = fit.image_width != fw || fit.image_height != fh;
  const std::int64_t dw = std::int64_t{fw} - fit.image_width, dh = std::int64_t{fh} - fit.image_height;
  fit.scaled = !(dw >= -1 && dw <= 1 && dh >= -1 && dh <= 1 && fit.image_width == monitor_width &&
                 fit.image_height == monitor_height);
  return fit;
}

Result<std::span<const std::uint8_t>> capture_gdi_frame(GdiCapture& capture) {
  const auto now = std::chrono::steady_clock::now();
  if (now - capture.geometry_checked_at >= kGeometryRefresh) {
    if (auto display = enumerate_displays(capture.display_id, *capture.displays)) {
      capture.monitor_x = display->x;
      capture.monitor_y = display->y;
      capture.monitor_width = static_cast<std::int32_t>(display->width);
      capture.monitor_height = static_cast<std::int32_t>(display->height);
    }
    capture.geometry_checked_at = now;
  }
  const FrameFit fit =
      fit_frame(capture.monitor_width, capture.monitor_height, capture.frame_width, capture.frame_height);
  auto pixels = capture.surface->pixels();
  if (fit.clear) std::memset(pixels.data(), 0, pixels.size());
  if (!fit.scaled) {
    auto copied =
        capture.surface->copy_screen(fit.image_width, fit.image_height, {capture.monitor_x, capture.monitor_y});
    if (!copied.ok && !copied.os_error.empty()) return fail("BitBlt failed: " + copied.os_error);
  } else if (!capture.surface->stretch_screen(
                 {fit.image_x, fit.image_y, fit.image_width, fit.image_height},
                 {capture.monitor_x, capture.monitor_y, capture.monitor_width, capture.monitor_height})) {
    return fail("StretchBlt failed");
  }
  compose_cursor(capture, fit.image_x, fit.image_y, fit.image_width, fit.image_height);
  return std::span<const std::uint8_t>(pixels.data(), pixels.size());
}

void compose_cursor(GdiCapture& capture, std::int32_t image_x, std::int32_t image_y, std::int32_t image_width,
                    std::int32_t image_height) {
  auto& surface = *capture.surface;
  const auto info = surface.cursor_info();
  if (!info || !info->showing || info->suppressed || info->handle == 0) return;
  const std::int64_t rel_x = std::int64_t{info->position.x} - capture.monitor_x;
  const std::int64_t rel_y = std::int64_t{info->position.y} - capture.monitor_y;
  if (rel_x < 0 || rel_y < 0 || rel_x >= capture.monitor_width || rel_y >= capture.monitor_height) return;
  const double scale_x = static_cast<double>(image_width) / capture.monitor_width;
  const double scale_y = static_cast<double>(image_height) / capture.monitor_height;
  const std::int64_t x = std::int64_t{image_x} + nearest(static_cast<double>(rel_x) * scale_x);
  const std::int64_t y = std::int64_t{image_y} + nearest(static_cast<double>(rel_y) * scale_y);
  if (info->handle != capture.last_cursor) {
    capture.last_cursor = info->handle;
    if (auto hotspot = surface.cursor_hotspot(info->handle)) {
      capture.hotspot_x = static_cast<std::uint32_t>(std::max(0, hotspot->x));
      capture.hotspot_y = static_cast<std::uint32_t>(std::max(0, hotspot->y));
    }
  }
  const auto size = surface.cursor_size();
  const std::int32_t width = dimension(size.width * scale_x), height = dimension(size.height * scale_y);
  const auto at_x = static_cast<std::int32_t>(std::clamp<std::int64_t>(x - nearest(capture.hotspot_x * scale_x),
                                                                       std::numeric_limits<std::int32_t>::min(),
                                                                       std::numeric_limits<std::int32_t>::max()));
  const auto at_y = static_cast<std::int32_t>(std::clamp<std::int64_t>(y - nearest(capture.hotspot_y * scale_y),
                                                                       std::numeric_limits<std::int32_t>::min(),
                                                                       std::numeric_limits<std::int32_t>::max()));
  const auto drawn = surface.draw_cursor(info->handle, at_x, at_y, width, height);
  if ((drawn.ok || drawn.os_error.empty()) && !capture.cursor_logged) {
    capture.cursor_logged = true;
    log_line(fmt::format("[korvanet-streamer] Windows cursor composition active at ({}, {})", info->position.x,
                         info->position.y));
  }
}

void release_gdi_capture(GdiCapture& capture) { capture.surface.reset(); }

std::chrono::microseconds frame_interval(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
}

void run_gdi_capture_thread(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<FrameSlot> slot,
                            GdiCapture capture, std::chrono::microseconds interval) {
  std::vector<std::uint8_t> next;  // the buffer the next frame is written into
  while (running->load()) {
    const auto started = std::chrono::steady_clock::now();
    auto frame = capture_gdi_frame(capture);
    if (!frame) {
      log_line("[korvanet-streamer] Windows display capture failed: " + frame.error());
      running->store(false);
      {
        std::lock_guard lock(slot->mutex);  // a waiter between its check and its wait still wakes
      }
      slot->ready.notify_all();
      break;
    }
    if (slot->convert) {
      slot->convert(*frame, next);
    } else {
      next.assign(frame->begin(), frame->end());
    }
    {
      std::lock_guard lock(slot->mutex);
      std::optional<std::vector<std::uint8_t>> replaced = std::exchange(slot->frame, std::move(next));
      next.clear();  // newest wins: an untaken frame is dropped and its buffer reused
      if (replaced) {
        next = std::move(*replaced);
      } else if (!slot->spare.empty()) {
        next = std::move(slot->spare.back());
        slot->spare.pop_back();
      }
    }
    slot->ready.notify_one();
    const auto spent = std::chrono::steady_clock::now() - started;
    if (spent < interval) std::this_thread::sleep_for(interval - spent);
  }
  release_gdi_capture(capture);
}

Result<std::thread> spawn_gdi_capture_thread(std::shared_ptr<std::atomic<bool>> running,
                                             std::shared_ptr<FrameSlot> slot, GdiCapture capture,
                                             std::chrono::microseconds interval) {
  return platform::spawn_named_thread("korvanet-windows-capture", [running = std::move(running), slot = std::move(slot),
                                                                   capture = std::move(capture), interval]() mutable {
    run_gdi_capture_thread(std::move(running), std::move(slot), std::move(capture), interval);
  });
}

}  // namespace korvanet::second_screen
