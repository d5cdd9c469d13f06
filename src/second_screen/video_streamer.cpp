#include "second_screen/video_streamer.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/diagnostics.hpp"
#include "platform/environment.hpp"
#include "platform/named_thread.hpp"
#include "protocol/media_packet.hpp"
#include "second_screen/display_records.hpp"
#include "second_screen/gdi_capture.hpp"
#include "second_screen/gpu_encode_pipeline.hpp"
#include "second_screen/software_encoder.hpp"
#include "second_screen/stream_metrics.hpp"

namespace korvanet::second_screen {

namespace {

constexpr std::uint64_t kMinBitrate = 4'000'000;
constexpr std::uint64_t kMaxBitrate = 24'000'000;
constexpr std::uint64_t kSoftwareFullRatePixels = 800'000;
constexpr std::uint32_t kSoftwareCappedFps = 30;
constexpr std::chrono::milliseconds kSlotWait{100};

void report(const std::string& line) { log_line("[korvanet-streamer] " + line); }

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}
std::string upper_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return text;
}

void run_software_pipeline(std::uint32_t display_id, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                           GdiCapture capture, const std::shared_ptr<std::atomic<bool>>& running,
                           const SessionVideoSink& sink, VideoTrouble& trouble) {
  const std::uint32_t rate = software_fps(width, height, fps);
  const std::uint32_t bitrate = stream_bitrate(width, height, rate);
  const std::uint32_t key_interval = key_frame_interval(rate);
  append_stream_metrics(
      fmt::format("Windows display {}: software H.264 started at {}x{} {} Hz", display_id, width, height, rate));
  auto encoder = create_software_encoder(bitrate, rate);
  if (!encoder) {
    const std::string reason = "Windows H.264 encoder initialization failed: " + encoder.error();
    report(reason);
    trouble.report(reason);
    running->store(false);
    release_gdi_capture(capture);
    return;
  }
  auto slot = std::make_shared<FrameSlot>();
  // The capture thread converts each frame into the buffer the encoder reads, so conversion of one
  // frame overlaps the encode of the one before and no frame is copied.
  slot->convert = [width, height](std::span<const std::uint8_t> pixels, std::vector<std::uint8_t>& out) {
    out.resize(std::size_t{width} * height * 3 / 2);
    convert_bgrx_to_i420(pixels, width, height, out);
  };
  auto capture_thread = spawn_gdi_capture_thread(running, slot, std::move(capture), frame_interval(rate));
  if (!capture_thread) {
    report("failed to spawn Windows capture thread");  // the capture record went with the attempt
    trouble.report("failed to spawn Windows capture thread");
    running->store(false);
    return;
  }
  report(fmt::format("Starting Windows display {}: {}x{} at {} Hz, {} bps", display_id, width, height, rate, bitrate));
  std::uint32_t sequence = 0;
  bool first_logged = false;
  std::optional<std::vector<std::uint8_t>> frame;  // I420, as the capture thread converted it
  while (running->load()) {
    {
      std::unique_lock lock(slot->mutex);
      if (frame) slot->spare.push_back(*std::move(frame));  // the encoder is done with it
      frame.reset();
      while (!slot->frame && running->load()) slot->ready.wait_for(lock, kSlotWait);
      frame.swap(slot->frame);
    }
    if (!frame) continue;
    auto picture = encode_software_i420(**encoder, *frame, width, height, sequence % key_interval == 0);
    if (!picture) {
      // An encoder that fails every frame says so once, not at the frame rate.
      const std::string reason = "Windows H.264 encode failed: " + picture.error();
      if (trouble.report(reason)) report(reason);
      continue;
    }
    if (picture->access_unit.empty()) continue;
    if (!first_logged) {
      report(fmt::format("First Windows H.264 frame ready: {} bytes, keyframe={}", picture->access_unit.size(),
                         picture->key_frame));
      first_logged = true;
    }
    send_video_packet(sink, std::move(picture->access_unit), picture->key_frame, sequence);
    ++sequence;
  }
  slot->ready.notify_all();
  capture_thread->join();
}

}  // namespace

VideoStreamerHandle::~VideoStreamerHandle() { stop_video_streamer(*this); }

FrameSize stream_frame_size(std::uint32_t width, std::uint32_t height) {
  std::uint64_t w = std::max<std::uint32_t>(width, 1), h = std::max<std::uint32_t>(height, 1);
  const std::uint64_t long_side = std::max(w, h), short_side = std::min(w, h);
  if (long_side > kMaxEncodedLongSide || short_side > kMaxEncodedShortSide) {
    // The tighter of the two limits scales both sides (rounding down keeps the frame inside).
    const bool long_limits = kMaxEncodedLongSide * short_side <= kMaxEncodedShortSide * long_side;
    const std::uint64_t to = long_limits ? kMaxEncodedLongSide : kMaxEncodedShortSide;
    const std::uint64_t from = long_limits ? long_side : short_side;
    w = w * to / from;
    h = h * to / from;
  }
  const auto side = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, kMinEncodedSide) & ~std::uint64_t{1});
  };
  return {side(w), side(h)};
}

std::uint32_t stream_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  const std::uint64_t bits = std::uint64_t{width} * height * fps / 4;
  return static_cast<std::uint32_t>(std::clamp(bits, kMinBitrate, kMaxBitrate));
}

std::uint32_t software_fps(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  return std::uint64_t{width} * height <= kSoftwareFullRatePixels ? fps : std::min(fps, kSoftwareCappedFps);
}

std::uint32_t key_frame_interval(std::uint32_t fps) { return std::max<std::uint32_t>(fps / 2, 1); }

std::uint32_t streamed_framerate(std::uint32_t framerate) { return framerate >= 1 && framerate <= 59 ? framerate : 60; }

BackendChoice choose_backend(const std::optional<std::string>& setting, platform::Displays& displays) {
  const std::string wanted = lower_ascii(setting.value_or(""));
  if (wanted == "software") return {Backend::software, "software backend requested"};
  if (wanted == "hardware") return {Backend::hardware, {}};
  bool intel = false;
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto adapter = displays.display_device(std::nullopt, i);
    if (!adapter) break;
    const std::string id = upper_ascii(adapter->device_id);
    const std::string name = lower_ascii(adapter->description);
    const auto has = [](const std::string& text, const char* part) { return text.find(part) != std::string::npos; };
    if (has(id, "VEN_10DE") || has(id, "VEN_1002") || has(name, "nvidia") || has(name, "radeon"))
      return {Backend::hardware, {}};
    if (has(id, "VEN_8086") || has(name, "intel")) intel = true;
  }
  if (intel) return {Backend::software, "Intel-only graphics: using the software compatibility backend"};
  return {Backend::hardware, {}};
}

void send_video_packet(const SessionVideoSink& sink, std::vector<std::uint8_t> access_unit, bool key_frame,
                       std::uint32_t sequence) {
  server::MediaPacket packet;
  packet.kind = static_cast<std::uint8_t>(server::StreamKind::second_screen_video);
  packet.subtype = key_frame ? 1 : 0;
  packet.flags = key_frame ? 5 : 4;
  packet.payload_length = static_cast<std::uint32_t>(access_unit.size());
  packet.sequence = sequence;
  packet.timestamp_us = server::media_clock_us();
  packet.payload = std::move(access_unit);
  sink(std::make_shared<const std::vector<std::uint8_t>>(server::encode_media_packet(packet)));
}

Status start_video_streamer(VideoStreamerHandle& handle, std::uint32_t display_id, std::uint32_t width,
                            std::uint32_t height, std::uint32_t framerate, std::int32_t, std::int32_t,
                            std::shared_ptr<const SessionVideoSink> sink) {
  // The slot is held from the stop to the store: a thread is started only where a stop can find
  // and join it, and two starts on one handle never leave a thread behind.
  auto slot = handle.thread.lock();
  if (!slot) {
    handle.running->exchange(false);
    handle.trouble->report("Video streamer could not start: " + slot.error());
    return fail(slot.error());
  }
  handle.running->exchange(false);
  if (auto old = std::exchange(**slot, std::nullopt); old && old->joinable()) old->join();
  handle.running->exchange(true);
  const std::uint32_t fps = streamed_framerate(framerate);
  auto thread = platform::spawn_named_thread(
      "korvanet-screen-streamer",
      [display_id, width, height, fps, running = handle.running, sink = std::move(sink), trouble = handle.trouble] {
        run_windows_video_streamer(display_id, width, height, fps, running, sink, trouble);
      });
  if (!thread) return fail("failed to spawn video streamer thread");
  **slot = std::move(*thread);
  return {};
}

void stop_video_streamer(VideoStreamerHandle& handle) {
  handle.running->exchange(false);
  std::optional<std::thread> thread;
  {
    auto slot = handle.thread.lock();
    if (!slot) return;
    thread.swap(**slot);
  }
  if (thread && thread->joinable()) thread->join();
}

void run_windows_video_streamer(std::uint32_t display_id, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::shared_ptr<std::atomic<bool>> running,
                                std::shared_ptr<const SessionVideoSink> sink, std::shared_ptr<VideoTrouble> trouble) {
  const auto [w, h] = stream_frame_size(width, height);
  if (w != (width & ~1u) || h != (height & ~1u)) {  // more than the rounding to even
    report(fmt::format("Requested {}x{} is not a size the encoder takes; streaming {}x{}", width, height, w, h));
  }
  const auto failed = [&](const std::string& error) {
    const std::string reason = "Windows capture initialization failed: " + error;
    report(reason);
    trouble->report(reason);
    running->store(false);
  };
  const auto record = enumerate_displays(display_id);
  if (!record) {
    failed(display_id == kFirstVirtualDisplayId || display_id == kSecondVirtualDisplayId
               ? "Korvanet virtual monitor is not active in the Windows desktop topology"
               : "Windows primary monitor is not active");
    return;
  }
  auto capture = create_gdi_capture(display_id, *record, w, h);
  if (!capture) {
    failed(capture.error());
    return;
  }
  // The first packet after a failure ends the session's "no video" report.
  const SessionVideoSink flowing = [sink, trouble](SharedBytes packet) {
    if (auto was = trouble->clear()) report("Video flows again after: " + *was);
    (*sink)(std::move(packet));
  };
  const auto choice = choose_backend(platform::env_var("KORVANET_WINDOWS_SECOND_SCREEN_BACKEND"), platform::displays());
  if (choice.backend == Backend::software) {
    report(choice.reason);
    append_stream_metrics(fmt::format("Windows display {}: {}", display_id, choice.reason));
  } else {
    auto software = run_hardware_video_pipeline(display_id, w, h, fps, std::move(*capture), running, flowing);
    if (!software) return;  // stopped on the hardware path
    *capture = std::move(*software);
  }
  run_software_pipeline(display_id, w, h, fps, std::move(*capture), running, flowing, *trouble);
}

}  // namespace korvanet::second_screen
