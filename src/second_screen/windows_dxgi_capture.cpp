#include "second_screen/windows_dxgi_capture.hpp"

#include <cstring>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "second_screen/stream_metrics.hpp"
#include "second_screen/windows_mf_encoder.hpp"

namespace korvanet::second_screen {

namespace dxgi = platform::dxgi;
using Clock = std::chrono::steady_clock;
using platform::failed;
using platform::HResult;

namespace {

constexpr std::uint32_t kMaxAdapterIndex = 16;
constexpr std::uint32_t kMaxOutputIndex = 16;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The output's name up to its first NUL; unpaired surrogates become U+FFFD.
std::string device_name_text(const std::array<char16_t, 32>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// The operating system's text for a failed call, also when it succeeded without an object.
template <class T>
std::optional<std::string> call_error(HResult code, const std::shared_ptr<T>& object) {
  if (failed(code)) return hresult_text(code);
  if (!object) return hresult_text(platform::kPointer);
  return std::nullopt;
}

std::string window_rate(std::uint64_t count, Clock::duration window) {
  const double seconds = std::chrono::duration<double>(window).count();
  return fmt::format("{:.1f}", seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
}

void refresh_geometry(GdiCapture& gdi) {
  const auto now = Clock::now();
  if (now - gdi.geometry_checked_at < kGeometryRefresh) return;
  if (auto display = enumerate_displays(gdi.display_id, *gdi.displays)) {
    gdi.monitor_x = display->x;
    gdi.monitor_y = display->y;
    gdi.monitor_width = static_cast<std::int32_t>(display->width);
    gdi.monitor_height = static_cast<std::int32_t>(display->height);
  }
  gdi.geometry_checked_at = now;
}

}  // namespace

dxgi::TextureDesc staging_texture_desc(std::uint32_t width, std::uint32_t height) {
  return {width, height, 1, 1, dxgi::kFormatB8G8R8A8, 1, 0, dxgi::kUsageStaging, 0, dxgi::kCpuAccessRead, 0};
}

Result<DxgiObjects> open_dxgi_duplication(const GdiCapture& gdi) {
  const auto display = enumerate_displays(gdi.display_id, *gdi.displays);
  if (!display) return fail("Korvanet display disappeared before DXGI capture started");
  if (display->width != gdi.frame_width || display->height != gdi.frame_height) {
    return fail(fmt::format("DXGI capture requires native size; monitor is {}x{}, stream is {}x{}", display->width,
                            display->height, gdi.frame_width, gdi.frame_height));
  }
  std::shared_ptr<dxgi::Factory> factory;
  if (auto error = call_error(dxgi::create_factory1(factory), factory)) return fail("DXGI factory failed: " + *error);

  std::shared_ptr<dxgi::Adapter> adapter;
  std::shared_ptr<dxgi::Output> output;
  for (std::uint32_t a = 0; a < kMaxAdapterIndex && !output; ++a) {
    std::shared_ptr<dxgi::Adapter> candidate;
    if (failed(factory->enum_adapters1(a, candidate)) || !candidate) break;
    for (std::uint32_t o = 0; o < kMaxOutputIndex; ++o) {
      std::shared_ptr<dxgi::Output> out;
      if (failed(candidate->enum_outputs(o, out)) || !out) break;
      dxgi::OutputDesc desc;
      if (const HResult read = out->get_desc(desc); failed(read)) return fail(hresult_text(read));
      if (device_name_text(desc.device_name) == display->device_name) {
        adapter = candidate;
        output = out;
        break;
      }
    }
  }
  if (!output) return fail("DXGI did not enumerate " + display->device_name);

  DxgiObjects objects;
  const HResult created = dxgi::create_d3d11_device(*adapter, dxgi::kDriverTypeUnknown, dxgi::kCreateDeviceBgraSupport,
                                                    dxgi::kSdkVersion, objects.device, objects.context);
  if (failed(created)) return fail("D3D11 device failed: " + hresult_text(created));
  if (!objects.device) return fail("D3D11 returned no device");
  if (!objects.context) return fail("D3D11 returned no context");

  std::shared_ptr<dxgi::Output1> output1;
  if (auto error = call_error(output->query_output1(output1), output1)) return fail(*error);
  if (auto error = call_error(output1->duplicate_output(*objects.device, objects.duplication), objects.duplication))
    return fail("DXGI duplication failed: " + *error);
  dxgi::DuplicationDesc mode;
  objects.duplication->get_desc(mode);
  if (mode.width != display->width || mode.height != display->height)
    return fail("DXGI duplication changed resolution during startup");

  const HResult staged =
      objects.device->create_texture_2d(staging_texture_desc(display->width, display->height), objects.staging);
  if (failed(staged)) return fail("DXGI staging texture failed: " + hresult_text(staged));
  if (!objects.staging) return fail("D3D11 returned no staging texture");

  const std::string line = fmt::format("DXGI display {} active: {}x{} at {}/{} Hz", gdi.display_id, mode.width,
                                       mode.height, mode.refresh_numerator, mode.refresh_denominator);
  log_line("[korvanet-streamer] " + line);
  append_stream_metrics(line);
  return objects;
}

std::expected<DxgiCapture, std::pair<GdiCapture, std::string>> new_dxgi_capture(GdiCapture gdi) {
  auto objects = open_dxgi_duplication(gdi);
  if (!objects) return std::unexpected(std::pair(std::move(gdi), objects.error()));
  const auto now = Clock::now();
  DxgiCapture capture{std::move(gdi),
                      now,
                      now,
                      std::move(objects->device),
                      std::move(objects->context),
                      std::move(objects->staging),
                      std::move(objects->duplication)};
  return capture;
}

CaptureBackend fallback_to_gdi_capture(GdiCapture capture) {
  auto dxgi_capture = new_dxgi_capture(std::move(capture));
  if (dxgi_capture) return std::move(*dxgi_capture);
  log_line("[korvanet-streamer] DXGI unavailable; using GDI capture: " + dxgi_capture.error().second);
  return std::move(dxgi_capture.error().first);
}

Result<std::optional<std::span<const std::uint8_t>>> capture_dxgi_frame(DxgiCapture& capture) {
  using Frame = std::optional<std::span<const std::uint8_t>>;
  GdiCapture& gdi = capture.gdi;
  if (!capture.duplication) {
    if (Clock::now() < capture.retry_at) {
      std::this_thread::sleep_for(kReopenPause);
      return Frame{};
    }
    auto reopened = open_dxgi_duplication(gdi);
    if (!reopened) {
      if (++capture.reopen_failures >= kMaxReopenFailures)
        return fail(fmt::format("DXGI recovery failed after {} attempts: {}", kMaxReopenFailures, reopened.error()));
      capture.retry_at = Clock::now() + kReopenSpacing;
      return Frame{};
    }
    capture.device = std::move(reopened->device);
    capture.context = std::move(reopened->context);
    capture.duplication = std::move(reopened->duplication);
    capture.staging = std::move(reopened->staging);
    capture.reopen_failures = 0;
    append_stream_metrics(fmt::format("DXGI display {} recovered after a display topology change", gdi.display_id));
  }

  dxgi::FrameInfo info;
  std::shared_ptr<dxgi::Resource> resource;
  const HResult acquired = capture.duplication->acquire_next_frame(kAcquireTimeoutMs, info, resource);
  if (acquired == dxgi::kWaitTimeout) {
    ++capture.timeouts;
    report_dxgi_metrics(capture);
    return Frame{};
  }
  if (failed(acquired)) {
    append_stream_metrics(fmt::format("DXGI display {} reopening after {}", gdi.display_id, hresult_text(acquired)));
    capture.duplication.reset();
    capture.retry_at = Clock::now() + kReopenSpacing;
    return Frame{};
  }
  // Every path from here gives the frame back, the error paths too.
  auto& duplication = *capture.duplication;
  const auto released = [&duplication](auto result) {
    (void)duplication.release_frame();
    return result;
  };
  if (!resource) return released(Result<Frame>(fail("DXGI frame had no resource")));
  std::shared_ptr<dxgi::Texture> texture;
  if (auto error = call_error(resource->query_texture(texture), texture)) return released(Result<Frame>(fail(*error)));
  capture.context->copy_resource(*capture.staging, *texture);
  dxgi::MappedSubresource mapped;
  if (const HResult map = capture.context->map(*capture.staging, 0, dxgi::kMapRead, 0, mapped); failed(map))
    return released(Result<Frame>(fail("DXGI readback failed: " + hresult_text(map))));
  const auto pixels = gdi.surface->pixels();
  const std::size_t row = std::size_t(gdi.frame_width) * 4;
  if (!mapped.data || mapped.row_pitch < row) {  // never a frame of stale pixels
    capture.context->unmap(*capture.staging, 0);
    return released(Result<Frame>(fail("DXGI readback failed: " + hresult_text(platform::kPointer))));
  }
  for (std::uint32_t r = 0; r < gdi.frame_height; ++r)
    std::memcpy(pixels.data() + r * row, mapped.data + std::size_t(r) * mapped.row_pitch, row);
  capture.context->unmap(*capture.staging, 0);
  refresh_geometry(gdi);
  compose_cursor(gdi, 0, 0, static_cast<std::int32_t>(gdi.frame_width), static_cast<std::int32_t>(gdi.frame_height));
  texture.reset();
  resource.reset();
  (void)duplication.release_frame();
  ++capture.acquired;
  capture.accumulated += info.accumulated_frames;
  report_dxgi_metrics(capture);
  return Frame{std::span<const std::uint8_t>(pixels.data(), gdi.pixel_bytes)};
}

void report_dxgi_metrics(DxgiCapture& capture) {
  const auto now = Clock::now();
  const auto window = now - capture.metrics_since;
  if (window < kDxgiMetricsWindow) return;
  append_stream_metrics(fmt::format("DXGI display {}: {} acquired/s, {} timeouts, {} accumulated frames",
                                    capture.gdi.display_id, window_rate(capture.acquired, window), capture.timeouts,
                                    capture.accumulated));
  capture.metrics_since = now;
  capture.acquired = capture.timeouts = capture.accumulated = 0;
}

GdiCapture take_back_gdi_capture(CaptureBackend backend) {
  if (auto* gdi = std::get_if<GdiCapture>(&backend)) return std::move(*gdi);
  auto& dxgi_capture = std::get<DxgiCapture>(backend);
  dxgi_capture.duplication.reset();
  dxgi_capture.staging.reset();
  dxgi_capture.context.reset();
  dxgi_capture.device.reset();
  return std::move(dxgi_capture.gdi);
}

GpuCaptureResult run_gpu_capture_thread(const GpuCaptureShared& shared, GdiCapture capture,
                                        std::chrono::microseconds interval) {
  CaptureBackend backend = fallback_to_gdi_capture(std::move(capture));
  std::optional<std::string> error;
  while (shared.running->load() && shared.keep_capturing->load()) {
    const auto t0 = Clock::now();
    const bool gdi_backend = std::holds_alternative<GdiCapture>(backend);
    std::optional<std::span<const std::uint8_t>> frame;
    if (gdi_backend) {
      auto got = capture_gdi_frame(std::get<GdiCapture>(backend));
      if (!got) {
        error = got.error();
        break;
      }
      frame = *got;
    } else {
      auto got = capture_dxgi_frame(std::get<DxgiCapture>(backend));
      if (!got) {
        error = got.error();
        break;
      }
      frame = *got;
    }
    if (!frame) continue;  // duplication already waited, or paused before a retry
    GpuFrame gpu_frame;
    gpu_frame.pixels.assign(frame->begin(), frame->end());
    gpu_frame.captured_at = Clock::now();
    gpu_frame.capture_micros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(gpu_frame.captured_at - t0).count());
    {
      std::lock_guard lock(shared.slot->mutex);
      if (shared.slot->frame) shared.overwritten_frames->fetch_add(1);
      shared.slot->frame = std::move(gpu_frame);
    }
    shared.slot->ready.notify_one();
    if (gdi_backend) {
      const auto spent = Clock::now() - t0;
      if (spent < interval) std::this_thread::sleep_for(interval - spent);
    }
  }
  {
    std::lock_guard lock(shared.slot->mutex);  // a consumer between its check and its wait still wakes
    shared.capture_done->exchange(true);
  }
  shared.slot->ready.notify_all();
  return {std::move(backend), std::move(error)};
}

}  // namespace korvanet::second_screen
