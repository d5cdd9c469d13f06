// The hardware pipeline of the video streamer: the streamer thread encodes with the hardware
// encoder while "korvanet-windows-gpu-capture" captures the next frame, and only the newest captured
// frame is encoded. It measures the stream (unchanged frames by a sampled hash, gaps above 25 ms,
// where the time goes) into a "GPU display" line every 5 s, and decides at its end whether the
// streamer stops or continues in software.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "second_screen/gdi_capture.hpp"
#include "second_screen/session_records.hpp"
#include "second_screen/windows_mf_encoder.hpp"

namespace korvanet::second_screen {

inline constexpr std::chrono::seconds kGpuStatsWindow{5};
// A gap between two taken frames longer than this is late.
inline constexpr std::uint64_t kLateGapMicros = 25'000;

// The sampling step of the frame hash: (length / 8,192) rounded down to a multiple of 4, but 4
// when that quotient is below 5.
std::size_t frame_hash_step(std::size_t length);
// FNV-1a 64 over the bytes at offsets 0, step, 2 x step, ...
std::uint64_t frame_hash(std::span<const std::uint8_t> pixels);

// Whether the Annex B access unit holds an IDR slice (NAL type 5).
bool is_idr_access_unit(std::span<const std::uint8_t> access_unit);

// One five-second window; durations in whole microseconds.
struct GpuStreamStats {
  std::chrono::steady_clock::time_point window_start;
  std::uint64_t frames = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t late_gaps = 0;
  std::uint64_t max_gap = 0;
  std::uint64_t slowest = 0;
  std::uint64_t capture_sum = 0;
  std::uint64_t encode_sum = 0;
  std::uint64_t age_sum = 0;
  std::uint64_t broadcast_sum = 0;
};

// "GPU display <id>: <fps> fps, unchanged <u>/<n>, capture <c> ms, ..., overwritten <o>".
std::string gpu_stats_line(std::uint32_t display_id, const GpuStreamStats& stats, double window_seconds,
                           std::uint64_t overwritten);

struct PipelineStopped {};
struct PipelineFallBack {
  std::string reason;
  GdiCapture capture;
};
using PipelineOutcome = std::variant<PipelineStopped, PipelineFallBack>;

// Runs until `running` is cleared, capture ends or an encode fails. Always releases the encoder.
PipelineOutcome run_gpu_encode_pipeline(std::unique_ptr<MfH264Encoder> encoder, GdiCapture capture, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps, std::uint32_t display_id,
                                        const std::shared_ptr<std::atomic<bool>>& running,
                                        const SessionVideoSink& sink);

// The streamer's hardware attempt: creates the encoder and runs the pipeline, with the streamer's
// lines for each outcome. Gives the capture back when the stream is to go on in software; none
// when it has stopped.
std::optional<GdiCapture> run_hardware_video_pipeline(std::uint32_t display_id, std::uint32_t width,
                                                      std::uint32_t height, std::uint32_t fps, GdiCapture capture,
                                                      const std::shared_ptr<std::atomic<bool>>& running,
                                                      const SessionVideoSink& sink);

}  // namespace korvanet::second_screen
