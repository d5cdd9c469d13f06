// GPU capture of the hardware path: desktop duplication of the monitor on a graphics device, used
// only when the monitor already has the stream's frame size. Each frame is copied unscaled, row by
// row with the mapped pitch, into the pixels of a `GdiCapture`, whose cursor composition then draws
// the pointer. After an acquisition error the duplication is reopened, at least 50 ms apart, up to
// 60 failed attempts in a row. The thread "korvanet-windows-gpu-capture" runs it (or GDI capture
// when duplication cannot be opened at its start) and hands frames over a `GpuFrameSlot`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "common/result.hpp"
#include "platform/desktop_duplication.hpp"
#include "second_screen/gdi_capture.hpp"

namespace korvanet::second_screen {

inline constexpr std::uint32_t kAcquireTimeoutMs = 16;
inline constexpr std::chrono::milliseconds kReopenSpacing{50};
inline constexpr std::chrono::milliseconds kReopenPause{10};
inline constexpr std::uint32_t kMaxReopenFailures = 60;
inline constexpr std::chrono::seconds kDxgiMetricsWindow{5};

struct DxgiObjects {
  std::shared_ptr<platform::dxgi::Device> device;
  std::shared_ptr<platform::dxgi::DeviceContext> context;
  std::shared_ptr<platform::dxgi::Duplication> duplication;
  std::shared_ptr<platform::dxgi::Texture> staging;
};

struct DxgiCapture {
  GdiCapture gdi;
  std::chrono::steady_clock::time_point retry_at;
  std::chrono::steady_clock::time_point metrics_since;
  std::shared_ptr<platform::dxgi::Device> device;
  std::shared_ptr<platform::dxgi::DeviceContext> context;
  std::shared_ptr<platform::dxgi::Texture> staging;
  std::shared_ptr<platform::dxgi::Duplication> duplication;  // empty after an acquisition error
  std::uint64_t acquired = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t accumulated = 0;
  std::uint32_t reopen_failures = 0;
};

using CaptureBackend = std::variant<DxgiCapture, GdiCapture>;

// The staging texture: the monitor's size, BGRA, CPU-readable.
platform::dxgi::TextureDesc staging_texture_desc(std::uint32_t width, std::uint32_t height);

// Opens duplication of the capture's monitor; writes the "active" line on success. Errors: the
// texts of each step ("DXGI capture requires native size; monitor is <w>x<h>, stream is <w>x<h>",
// "DXGI did not enumerate <device name>", ...).
Result<DxgiObjects> open_dxgi_duplication(const GdiCapture& gdi);

// The capture with duplication, or the same GDI capture back with the error text.
std::expected<DxgiCapture, std::pair<GdiCapture, std::string>> new_dxgi_capture(GdiCapture gdi);

// Duplication when it opens, else "[korvanet-streamer] DXGI unavailable; using GDI capture: <error>"
// and the GDI capture.
CaptureBackend fallback_to_gdi_capture(GdiCapture capture);

// One frame (a view of gdi's pixels), no frame (time-out, or waiting to reopen), or an error that
// ends the capture thread ("DXGI recovery failed after 60 attempts: <error>", "DXGI frame had no
// resource", "DXGI readback failed: <error>", a failed texture query).
Result<std::optional<std::span<const std::uint8_t>>> capture_dxgi_frame(DxgiCapture& capture);

// Writes the acquisition line when at least 5 whole seconds have passed, then starts a new window.
void report_dxgi_metrics(DxgiCapture& capture);

// The GDI capture inside the backend; a duplication's objects are released.
GdiCapture take_back_gdi_capture(CaptureBackend backend);

struct GpuCaptureResult {
  CaptureBackend backend;
  std::optional<std::string> error;
};

// The flags and counters shared by the GPU capture thread and the streamer for one run.
struct GpuCaptureShared {
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> keep_capturing = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<GpuFrameSlot> slot = std::make_shared<GpuFrameSlot>();
  std::shared_ptr<std::atomic<std::uint64_t>> overwritten_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> capture_done = std::make_shared<std::atomic<bool>>(false);
};

// The body of "korvanet-windows-gpu-capture": captures while `running` and `keep_capturing` are
// set; the newest frame replaces an untaken one (counted in `overwritten_frames`). On leaving it
// sets `capture_done` and wakes every waiter; it logs nothing about its end.
GpuCaptureResult run_gpu_capture_thread(const GpuCaptureShared& shared, GdiCapture capture,
                                        std::chrono::microseconds interval);

}  // namespace korvanet::second_screen
