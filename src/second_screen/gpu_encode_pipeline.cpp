#include "second_screen/gpu_encode_pipeline.hpp"

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "platform/named_thread.hpp"
#include "second_screen/stream_metrics.hpp"
#include "second_screen/video_streamer.hpp"
#include "second_screen/windows_dxgi_capture.hpp"

namespace korvanet::second_screen {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::size_t kHashSamples = 8'192;
constexpr std::chrono::milliseconds kSlotWait{100};

void report(const std::string& line) { log_line("[korvanet-streamer] " + line); }

std::uint64_t micros(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

double average_ms(std::uint64_t sum, std::uint64_t frames) {
  return frames == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(frames) / 1000.0;
}

// What the capture thread ended with; `panicked` when its body threw.
struct CaptureEnd {
  std::optional<GpuCaptureResult> result;
  bool panicked = false;
};

}  // namespace

std::size_t frame_hash_step(std::size_t length) {
  const std::size_t quotient = length / kHashSamples;
  return quotient < 5 ? 4 : quotient & ~std::size_t{3};
}

std::uint64_t frame_hash(std::span<const std::uint8_t> pixels) {
  const std::size_t step = frame_hash_step(pixels.size());
  std::uint64_t hash = kFnvOffset;
  for (std::size_t i = 0; i < pixels.size(); i += step) {
    hash ^= pixels[i];
    hash *= kFnvPrime;
  }
  return hash;
}

bool is_idr_access_unit(std::span<const std::uint8_t> data) {
  const std::size_t length = data.size();
  std::size_t p = 0;
  while (p + 3 < length) {
    std::size_t code = 0;
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 0 && data[p + 3] == 1) {
      code = 4;
    } else if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      code = 3;
    } else {
      ++p;
      continue;
    }
    const std::size_t header = p + code;
    if (header < length && (data[header] & 0x1F) == 5) return true;
    p = header + 1;
  }
  return false;
}

std::string gpu_stats_line(std::uint32_t display_id, const GpuStreamStats& s, double window_seconds,
                           std::uint64_t overwritten) {
  const double fps = window_seconds > 0 ? static_cast<double>(s.frames) / window_seconds : 0.0;
  return fmt::format(
      "GPU display {}: {:.1f} fps, unchanged {}/{}, capture {:.1f} ms, encode {:.1f} ms, frame age {:.1f} ms, "
      "broadcast {:.1f} ms, slowest {:.1f} ms, late gaps {}, max gap {:.1f} ms, overwritten {}",
      display_id, fps, s.unchanged, s.frames, average_ms(s.capture_sum, s.frames), average_ms(s.encode_sum, s.frames),
      average_ms(s.age_sum, s.frames), average_ms(s.broadcast_sum, s.frames), static_cast<double>(s.slowest) / 1000.0,
      s.late_gaps, static_cast<double>(s.max_gap) / 1000.0, overwritten);
}

PipelineOutcome run_gpu_encode_pipeline(std::unique_ptr<MfH264Encoder> encoder, GdiCapture capture, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps, std::uint32_t display_id,
                                        const std::shared_ptr<std::atomic<bool>>& running,
                                        const SessionVideoSink& sink) {
  GpuCaptureShared shared;
  shared.running = running;
  auto end = std::make_shared<CaptureEnd>();
  auto thread = platform::spawn_named_thread(
      "korvanet-windows-gpu-capture",
      [shared, end, capture = std::move(capture), interval = frame_interval(fps)]() mutable {
        try {
          end->result = run_gpu_capture_thread(shared, std::move(capture), interval);
        } catch (...) {
          end->panicked = true;
          {
            std::lock_guard lock(shared.slot->mutex);
            shared.capture_done->exchange(true);
          }
          shared.slot->ready.notify_all();
        }
      });
  if (!thread) {
    // The capture record went with the attempt; nothing is left to stream with.
    report("failed to spawn Windows GPU capture thread");
    running->store(false);
    release_mf_h264_encoder(*encoder);
    return PipelineStopped{};
  }

  GpuStreamStats stats;
  stats.window_start = Clock::now();
  std::optional<Clock::time_point> previous_take;
  std::uint64_t previous_hash = 0;
  std::uint32_t sequence = 0;
  std::optional<std::string> encode_error;
  report(fmt::format("Starting pipelined GPU encode for Windows display {}: {}x{} at {} Hz", display_id, width, height,
                     fps));

  while (running->load()) {
    std::optional<GpuFrame> frame;
    {
      std::unique_lock lock(shared.slot->mutex);
      while (!shared.slot->frame && running->load() && !shared.capture_done->load())
        shared.slot->ready.wait_for(lock, kSlotWait);
      frame.swap(shared.slot->frame);
    }
    if (!frame) break;  // stopped, or capture has ended
    const auto taken = Clock::now();
    if (previous_take) {
      const std::uint64_t gap = micros(taken - *previous_take);
      stats.max_gap = std::max(stats.max_gap, gap);
      if (gap > kLateGapMicros) ++stats.late_gaps;
    }
    const std::uint64_t hash = frame_hash(frame->pixels);
    if (previous_take && hash == previous_hash) ++stats.unchanged;
    const std::uint64_t age = micros(taken - frame->captured_at);

    auto output = encode_mf_frame(*encoder, frame->pixels);
    if (!output) {
      encode_error = output.error();
      break;
    }
    const auto encoded = Clock::now();
    if (!output->empty()) {
      const bool key = is_idr_access_unit(*output);
      send_video_packet(sink, std::move(*output), key, sequence);
      ++sequence;
    }
    const auto finished = Clock::now();
    const std::uint64_t total = micros(finished - taken), encode = micros(encoded - taken);
    ++stats.frames;
    stats.encode_sum += encode;
    stats.slowest = std::max(stats.slowest, total);
    stats.age_sum += age;
    stats.capture_sum += frame->capture_micros;
    stats.broadcast_sum += total - std::min(total, encode);
    if (finished - stats.window_start >= kGpuStatsWindow) {
      const double window = std::chrono::duration<double>(finished - stats.window_start).count();
      const std::string line = gpu_stats_line(display_id, stats, window, shared.overwritten_frames->exchange(0));
      report(line);
      append_stream_metrics(line);
      stats = GpuStreamStats{};
      stats.window_start = Clock::now();
    }
    previous_take = taken;
    previous_hash = hash;
  }

  shared.keep_capturing->store(false);
  thread->join();
  append_stream_metrics(fmt::format("Windows display {}: hardware H.264 stopped; running={}, capture_done={}",
                                    display_id, running->load(), shared.capture_done->load()));
  PipelineOutcome outcome = PipelineStopped{};
  if (end->panicked || !end->result) {
    running->store(false);
  } else if (end->result->error) {
    outcome = PipelineFallBack{*end->result->error, take_back_gdi_capture(std::move(end->result->backend))};
  } else if (encode_error) {
    outcome = PipelineFallBack{*encode_error, take_back_gdi_capture(std::move(end->result->backend))};
  } else {
    GdiCapture gdi = take_back_gdi_capture(std::move(end->result->backend));
    release_gdi_capture(gdi);
  }
  end.reset();
  release_mf_h264_encoder(*encoder);
  return outcome;
}

std::optional<GdiCapture> run_hardware_video_pipeline(std::uint32_t display_id, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t fps, GdiCapture capture,
                                                      const std::shared_ptr<std::atomic<bool>>& running,
                                                      const SessionVideoSink& sink) {
  auto encoder =
      create_mf_h264_encoder(width, height, fps, stream_bitrate(width, height, fps), key_frame_interval(fps));
  if (!encoder) {
    report("Hardware H.264 unavailable; using software: " + encoder.error());
    append_stream_metrics(
        fmt::format("Windows display {}: hardware H.264 unavailable: {}", display_id, encoder.error()));
    return capture;
  }
  report(fmt::format("Windows hardware H.264 active at {} Hz", fps));
  append_stream_metrics(
      fmt::format("Windows display {}: hardware H.264 started at {}x{} {} Hz", display_id, width, height, fps));
  auto outcome =
      run_gpu_encode_pipeline(std::move(*encoder), std::move(capture), width, height, fps, display_id, running, sink);
  auto* fell = std::get_if<PipelineFallBack>(&outcome);
  if (!fell) return std::nullopt;
  report("Hardware H.264 failed; using software: " + fell->reason);
  append_stream_metrics(fmt::format("Windows display {}: hardware H.264 failed: {}", display_id, fell->reason));
  return std::move(fell->capture);
}

}  // namespace korvanet::second_screen
