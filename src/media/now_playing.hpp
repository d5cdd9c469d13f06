// Now playing: the media session read into a snapshot, and the snapshot applied to the stored
// MusicState and LyricsState and published to the devices.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "media/lyrics.hpp"
#include "media/music_state.hpp"
#include "platform/media_session.hpp"

namespace korvanet::server {
struct AppState;
struct ServerState;
}  // namespace korvanet::server

namespace korvanet::media {

// Session artwork this large or larger makes the artwork lookup unnecessary.
inline constexpr std::size_t kLargeArtworkBytes = 120'000;

// The content type of session artwork: the reported one when longer than 5 bytes and starting
// with "image/", else sniffed from the bytes (PNG, GIF, WebP, else JPEG).
std::string artwork_content_type(std::string_view reported, std::span<const std::uint8_t> bytes);
// positionMs and durationMs from the timeline (100 ns units); none unless start < end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> timeline_ms(const platform::MediaTimelineTicks& timeline);
// round(scalar × 100), halves away from zero, held to 0..100.
std::uint8_t volume_percent(double scalar);

// The snapshot of one reading; no reading, or one without a title, is the unavailable snapshot.
MediaSessionSnapshot snapshot_from_reading(const std::optional<platform::MediaSessionReading>& reading,
                                           std::optional<double> volume_scalar);
// Reads the platform's session and volume. Blocks.
MediaSessionSnapshot media_session_snapshot();
// media_session_snapshot on the blocking pool; a failed task gives the unavailable snapshot.
boost::asio::awaitable<MediaSessionSnapshot> refresh_media_session();

// Whether the artwork lookup is wanted for `snapshot`, against the state before it is applied.
bool artwork_lookup_wanted(const MusicState& stored, const server::ServerState& state,
                           const MediaSessionSnapshot& snapshot);

// Applies the snapshot under "state lock", sends {"music","lyrics"} when anything changed, starts
// the lyrics lookup when one is due, and answers whether the artwork lookup should run. Never
// suspends; a poisoned lock is the error.
Result<bool> publish_media_snapshot(const server::AppState& state, const MediaSessionSnapshot& snapshot);

// The trimmed title, artist and album joined by spaces; none without a title.
std::optional<std::string> artwork_search_term(const MediaSessionSnapshot& snapshot);

}  // namespace korvanet::media
