// The hardware H.264 encoder of the second screen: an asynchronous encoder transform of the
// graphics driver, asked for Baseline, the stream's bitrate, a maximum key-frame spacing, low
// latency and BT.709 colour metadata, fed 32-bit BGRX frames (the driver converts them). Exactly
// one frame is in flight: need-input, the frame in, have-output, its access unit out. Used by the
// streamer thread only, which holds the framework's start for the encoder's life.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/encoder_transform.hpp"

namespace korvanet::second_screen {

// Each event wait gives up after this long.
inline constexpr std::chrono::milliseconds kEncoderEventDeadline{250};
// The least output buffer the program supplies.
inline constexpr std::uint32_t kMinOutputBuffer = 1'048'576;

// "<the system's message> (0x8007000E)", or only "(0x8007000E)" when the system has none.
std::string hresult_text(platform::HResult code);

// The length of one frame in 100-nanosecond units: 10,000,000 / max(fps, 1).
std::int64_t sample_duration(std::uint32_t fps);

// The first sequence parameter set of an Annex B stream as lowercase hex, from its header byte to
// the next three-byte start code (so a four-byte start code leaves one 00 byte in it); none when
// the bytes hold no SPS.
std::optional<std::string> find_sps_hex(std::span<const std::uint8_t> bytes);

struct MfH264Encoder {
  std::uint64_t frame_bytes = 0;  // width x height x 4: the only accepted frame length
  std::uint64_t input_index = 0;  // frames accepted so far
  std::shared_ptr<platform::mf::Transform> transform;
  std::shared_ptr<platform::mf::EventGenerator> events;
  std::uint32_t output_buffer_size = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool provides_samples = false;
  bool sps_logged = false;
  bool owns_mf_session = false;

  MfH264Encoder() = default;
  MfH264Encoder(const MfH264Encoder&) = delete;
  MfH264Encoder& operator=(const MfH264Encoder&) = delete;
  ~MfH264Encoder();
};

// The six attributes every video type of the encoder carries: major type, subtype, progressive,
// frame size, frame rate fps/1 and square pixels; the first failure's text.
Status create_video_media_type(platform::mf::MediaType& type, platform::mf::Guid subtype, std::uint32_t width,
                               std::uint32_t height, std::uint32_t fps);

// Starts the framework on this thread and takes the first hardware transform that accepts the
// stream. Errors: "COM initialization failed: <error>", "Media Foundation startup failed: <error>",
// "Hardware H.264 enumeration failed: <error>", "No Windows hardware H.264 encoder accepted BGRA
// frames".
Result<std::unique_ptr<MfH264Encoder>> create_mf_h264_encoder(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t fps, std::uint32_t bitrate,
                                                              std::uint32_t keyframe_interval);

// Polls the transform's events without blocking (1 ms apart) until one of `wanted_type`, dropping
// others; "Hardware H.264 encoder timed out waiting for event <type>" after 250 ms.
Status wait_for_encoder_event(MfH264Encoder& encoder, std::uint32_t wanted_type);

// Encodes one frame; the access unit may be empty. After an error the encoder is not used again.
Result<std::vector<std::uint8_t>> encode_mf_frame(MfH264Encoder& encoder, std::span<const std::uint8_t> pixels);

// Releases the transform and, when the encoder owns it, the framework's start. No drain.
void release_mf_h264_encoder(MfH264Encoder& encoder);

}  // namespace korvanet::second_screen
