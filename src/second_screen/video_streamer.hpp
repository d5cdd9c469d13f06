// The video streamer of a second-screen session: the thread "korvanet-screen-streamer" captures
// one monitor, encodes each frame as H.264 and hands every access unit, as a media packet of kind
// 3, to the session's sink. The hardware path (duplication capture and the graphics driver's
// encoder, pipelined) is tried first unless the setting or the graphics adapters say otherwise; when
// it cannot start or fails while streaming, the same thread goes on in software.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/display.hpp"
#include "second_screen/session_records.hpp"

namespace korvanet::second_screen {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
// The frame the stream is encoded at: the requested size, scaled down keeping its shape until it
// fits the encoder's largest frame (3840x2160 either way round), each side then at least the
// encoder's least (16) and even. What a device asks for never sizes a frame the encoder refuses.
FrameSize stream_frame_size(std::uint32_t width, std::uint32_t height);
// W x H x fps / 4 bits per second, within 4,000,000 .. 24,000,000.
std::uint32_t stream_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
// The software rate: at most 30 fps above 800,000 pixels.
std::uint32_t software_fps(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
// A key frame every half second's worth of pictures, at least every picture.
std::uint32_t key_frame_interval(std::uint32_t fps);
// The requested rate as streamed: 1..59 kept, anything else 60.
std::uint32_t streamed_framerate(std::uint32_t framerate);

enum class Backend { hardware, software };
struct BackendChoice {
  Backend backend = Backend::hardware;
  std::string reason;  // why software was chosen
  bool operator==(const BackendChoice&) const = default;
};
// From the KORVANET_WINDOWS_SECOND_SCREEN_BACKEND setting ("software" or "hardware", any letter
// case), else from the graphics adapters: NVIDIA or AMD means hardware, Intel alone software.
BackendChoice choose_backend(const std::optional<std::string>& setting, platform::Displays& displays);

// Wraps the access unit in its kind-3 packet (subtype 1 and flags 5 for a key frame, else 0 and 4)
// and hands the packet's bytes to the sink.
void send_video_packet(const SessionVideoSink& sink, std::vector<std::uint8_t> access_unit, bool key_frame,
                       std::uint32_t sequence);

// (Re)starts the session's streamer: a running one is stopped and joined first. Errors: "failed to
// spawn video streamer thread", or the poisoned text of the handle's thread lock, in which case no
// thread is started (every thread started here is joined by a later stop).
Status start_video_streamer(VideoStreamerHandle& handle, std::uint32_t display_id, std::uint32_t width,
                            std::uint32_t height, std::uint32_t framerate, std::int32_t monitor_x,
                            std::int32_t monitor_y, std::shared_ptr<const SessionVideoSink> sink);
// Stops the streamer and waits for its thread.
void stop_video_streamer(VideoStreamerHandle& handle);

// The thread body; every outcome is reported on standard error and in the metrics log, and why no
// video goes out in `trouble`.
void run_windows_video_streamer(std::uint32_t display_id, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::shared_ptr<std::atomic<bool>> running,
                                std::shared_ptr<const SessionVideoSink> sink, std::shared_ptr<VideoTrouble> trouble);

}  // namespace korvanet::second_screen
