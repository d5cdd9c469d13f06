#include "media/now_playing.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "async/blocking.hpp"
#include "hub/companion_state.hpp"
#include "media/lookups.hpp"
#include "media/media_services.hpp"

namespace korvanet::media {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

MediaSessionSnapshot unavailable(std::optional<double> volume_scalar) {
  MediaSessionSnapshot s;
  if (volume_scalar) s.volume_percent = volume_percent(*volume_scalar);
  return s;
}

}  // namespace

std::string artwork_content_type(std::string_view reported, std::span<const std::uint8_t> bytes) {
  if (reported.size() > 5 && reported.starts_with("image/")) return std::string(reported);
  if (starts_with_bytes(bytes, 0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(bytes, 0, "GIF87a") || starts_with_bytes(bytes, 0, "GIF89a")) return "image/gif";
  if (bytes.size() > 11 && starts_with_bytes(bytes, 0, "RIFF") && starts_with_bytes(bytes, 8, "WEBP"))
    return "image/webp";
  return "image/jpeg";
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> timeline_ms(const platform::MediaTimelineTicks& t) {
  if (t.start >= t.end) return std::nullopt;
  const std::int64_t duration = saturating_sub(t.end, t.start);
  const std::int64_t offset = saturating_sub(t.position, t.start);
  const std::uint64_t position =
      t.position < t.start ? 0 : static_cast<std::uint64_t>(std::min(offset, duration)) / 10'000;
  return std::pair{position, static_cast<std::uint64_t>(duration) / 10'000};
}

std::uint8_t volume_percent(double scalar) {
  const double percent = std::round(scalar * 100.0);
  if (!(percent > 0)) return 0;  // also not-a-number
  return percent >= 100 ? 100 : static_cast<std::uint8_t>(percent);
}

MediaSessionSnapshot snapshot_from_reading(const std::optional<platform::MediaSessionReading>& reading,
                                           std::optional<double> volume_scalar) {
  if (!reading) return unavailable(volume_scalar);
  MediaSessionSnapshot s;
  s.title = trimmed_or_none(reading->title);
  if (!s.title) return unavailable(volume_scalar);
  s.is_available = true;
  s.is_playing = reading->playback_status == platform::kMediaPlaybackPlaying;
  s.artist = trimmed_or_none(reading->artist);
  s.album = trimmed_or_none(reading->album);
  if (reading->timeline) {
    if (auto t = timeline_ms(*reading->timeline)) {
      s.position_ms = t->first;
      s.duration_ms = t->second;
    }
  }
  if (const auto& thumb = reading->thumbnail; thumb && thumb->reported_size >= 1 &&
                                              thumb->reported_size <= platform::kMaxMediaThumbnailBytes &&
                                              !thumb->bytes.empty()) {
    s.artwork = ArtworkImage{artwork_content_type(thumb->content_type, thumb->bytes),
                             std::make_shared<const std::vector<std::uint8_t>>(thumb->bytes)};
  }
  if (auto source = trimmed_or_none(reading->source_app)) s.source = *source;
  if (volume_scalar) s.volume_percent = volume_percent(*volume_scalar);
  return s;
}

MediaSessionSnapshot media_session_snapshot() {
  auto reading = platform::read_media_session();
  return snapshot_from_reading(reading, platform::default_endpoint_volume_scalar());
}

boost::asio::awaitable<MediaSessionSnapshot> refresh_media_session() {
  try {
    auto read = server::run_blocking([] { return media_session_snapshot(); });
    co_return co_await std::move(read);
  } catch (const std::exception&) {
  }
  co_return unavailable(platform::default_endpoint_volume_scalar());
}

bool artwork_lookup_wanted(const MusicState& stored, const server::ServerState& state,
                           const MediaSessionSnapshot& snapshot) {
  if (!snapshot.is_available) return false;
  if (snapshot.artwork && snapshot.artwork->size() >= kLargeArtworkBytes) return false;
  if (!same_track(stored, snapshot)) return true;
  if (!stored.artwork_asset_id) return true;
  const auto it = state.assets.find(*stored.artwork_asset_id);
  return it == state.assets.end() || !it->second.bytes || it->second.bytes->size() < kLargeArtworkBytes;
}

Result<bool> publish_media_snapshot(const server::AppState& app, const MediaSessionSnapshot& snapshot) {
  MediaServices& services = media_services(app);
  const auto folders = services.lyrics_folders ? services.lyrics_folders() : lyrics_folders();
  bool wanted = false;
  bool changed = false;
  nlohmann::json patch;
  std::optional<LyricsLookupRequest> request;
  {
    auto guard = app.state->lock();
    if (!guard) return fail(guard.error());
    server::ServerState& s = **guard;
    const MusicState stored = music_state_from_value(s.snapshot.music);
    wanted = artwork_lookup_wanted(stored, s, snapshot);
    MusicState next;
    next.is_available = snapshot.is_available;
    next.is_playing = snapshot.is_playing;
    next.title = snapshot.title;
    next.artist = snapshot.artist;
    next.album = snapshot.album;
    next.duration_ms = snapshot.duration_ms;
    next.position_ms = snapshot.position_ms;
    next.volume_percent = snapshot.volume_percent;
    next.source = snapshot.source;
    next.artwork_asset_id = choose_artwork_asset_id(stored, s, services.artwork, snapshot);
    changed = next != stored;
    if (!same_track(stored, snapshot)) {
      // Only a new track can change the lyrics here; the same track keeps the stored ones.
      const LyricsState lyrics =
          lyrics_state_for_track(stored, LyricsState{}, s.last_lyrics_request, snapshot, folders);
      if (!(lyrics == lyrics_state_from_value(s.snapshot.lyrics))) {
        s.snapshot.lyrics = lyrics_state_to_value(lyrics);
        changed = true;
      }
    }
    if (changed) {
      s.snapshot.music = music_state_to_value(next);
      patch = {{"type", "state.patch"}, {"state", {{"music", s.snapshot.music}, {"lyrics", s.snapshot.lyrics}}}};
    }
    const auto available = s.snapshot.lyrics.find("isAvailable");
    const bool lyrics_available =
        available != s.snapshot.lyrics.end() && available->is_boolean() && available->get<bool>();
    // `next` is what is stored now: equal to the old record when nothing changed.
    request = lyrics_lookup_request(next, lyrics_available, s.last_lyrics_request);
  }
  if (changed) server::broadcast_message(app, patch);
  if (request) spawn_lyrics_lookup(server::clone_app_state(app), std::move(*request));
  return wanted;
}

std::optional<std::string> artwork_search_term(const MediaSessionSnapshot& snapshot) {
  auto term = trimmed_or_none(snapshot.title);
  if (!term) return std::nullopt;
  if (auto artist = trimmed_or_none(snapshot.artist)) *term += " " + *artist;
  if (auto album = trimmed_or_none(snapshot.album)) *term += " " + *album;
  return term;
}

}  // namespace korvanet::media
