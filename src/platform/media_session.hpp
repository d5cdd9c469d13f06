// The system media session (the player that the desktop's media keys and overlay control) and the
// default playback device's volume. Readings come back raw; the media subsystem trims, checks and
// converts them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvanet::platform {

enum class MediaSessionRequest { play_pause, next, previous };

// The session's thumbnail stream is read only when its reported size is 1 to this many bytes.
inline constexpr std::uint64_t kMaxMediaThumbnailBytes = 20 * 1024 * 1024;
// The session's playback status value for Playing.
inline constexpr std::int32_t kMediaPlaybackPlaying = 4;

// Times in 100-nanosecond units, as the session reports them.
struct MediaTimelineTicks {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t position = 0;
};

struct MediaThumbnailReading {
  std::uint64_t reported_size = 0;  // the stream's size; no bytes are read outside 1..kMaxMediaThumbnailBytes
  std::vector<std::uint8_t> bytes;
  std::string content_type;  // as the stream reports it, possibly empty
};

// One reading of the current session. Texts are UTF-8 (converted from UTF-16 with unpaired
// surrogates replaced) and untrimmed; a value that could not be read is absent.
struct MediaSessionReading {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::int32_t> playback_status;
  std::optional<MediaTimelineTicks> timeline;
  std::optional<MediaThumbnailReading> thumbnail;
  std::optional<std::string> source_app;  // the application user model id
};

// None when there is no current session or its media properties cannot be read. Blocks.
std::optional<MediaSessionReading> read_media_session();

// The default render endpoint's master volume, 0.0 to 1.0; none on any failure. Blocks.
std::optional<double> default_endpoint_volume_scalar();

// Asks the current media session to carry out the request and waits for its answer; false when
// there is no session or it refused. Blocks.
bool request_media_session(MediaSessionRequest request);

}  // namespace korvanet::platform
