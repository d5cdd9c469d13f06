#include "platform/media_session.hpp"

#include <fstream>
#include <mutex>

#include <openssl/evp.h>

#include "platform/emulated/journal.hpp"
#include "platform/environment.hpp"

namespace korvanet::platform {

namespace {

// The "mediaSession" member of the description, read anew on every call so that a test can
// change what plays while the process runs.
nlohmann::json current_description() {
  const auto path = env_var("KORVANET_EMULATED_DESKTOP");
  if (!path || path->empty()) return nlohmann::json();
  std::ifstream in(*path, std::ios::binary);
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  if (!parsed.is_object()) return nlohmann::json();
  return parsed.value("mediaSession", nlohmann::json());
}

// What the commands changed since the description last changed: the track and the playing state.
struct SessionModel {
  nlohmann::json seen;
  std::size_t track = 0;
  std::optional<std::int32_t> status;
};

std::mutex model_mutex;
SessionModel& session_model() {
  static auto* m = new SessionModel();  // never destroyed: worker threads may call at exit
  return *m;
}

const nlohmann::json& tracks_of(const nlohmann::json& session) {
  static const nlohmann::json none = nlohmann::json::array();
  if (!session.is_object()) return none;
  const auto it = session.find("tracks");
  return it != session.end() && it->is_array() ? *it : none;
}

// Brings the model up to the description: a changed description starts over from its own values.
void sync(SessionModel& m, const nlohmann::json& session) {
  if (session == m.seen) return;
  m.seen = session;
  m.track = session.is_object() ? session.value("track", std::size_t{0}) : 0;
  m.status.reset();
  if (session.is_object() && session.contains("playbackStatus") && session["playbackStatus"].is_number_integer())
    m.status = session["playbackStatus"].get<std::int32_t>();
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::uint8_t> decode_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that stand for the padding.
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(out.size() - std::min(pad, out.size()));
  return out;
}

// "thumbnail": {"base64": bytes, "size": pad with zeros to this many bytes, "reportedSize": the
// stream size the session claims (default: the byte count), "contentType": text}.
std::optional<MediaThumbnailReading> thumbnail_of(const nlohmann::json& track) {
  const auto it = track.find("thumbnail");
  if (it == track.end() || !it->is_object()) return std::nullopt;
  MediaThumbnailReading thumb;
  thumb.bytes = decode_base64(it->value("base64", std::string()));
  const auto size = it->value("size", std::uint64_t{0});
  if (size > thumb.bytes.size() && size <= kMaxMediaThumbnailBytes) thumb.bytes.resize(size, 0);
  thumb.reported_size = it->value("reportedSize", static_cast<std::uint64_t>(thumb.bytes.size()));
  if (thumb.reported_size == 0 || thumb.reported_size > kMaxMediaThumbnailBytes) thumb.bytes.clear();
  thumb.content_type = it->value("contentType", std::string());
  return thumb;
}

}  // namespace

// The description's "mediaSession": false or absent, no session; true, a session without media
// properties that accepts every request; or {"accepts": bool (default true), "tracks": [{"title",
// "artist", "album", "thumbnail", "timeline": {"start", "end", "position"} in 100 ns units}],
// "track": index, "playbackStatus": number (default 4, playing), "sourceApp": text, "volume":
// 0.0 to 1.0}. "next" and "previous" move through the tracks, "play_pause" toggles 4 and 5.
std::optional<MediaSessionReading> read_media_session() {
  const nlohmann::json session = current_description();
  std::lock_guard lock(model_mutex);
  SessionModel& m = session_model();
  sync(m, session);
  const auto& tracks = tracks_of(session);
  if (tracks.empty() || !tracks[m.track % tracks.size()].is_object()) return std::nullopt;
  const auto& track = tracks[m.track % tracks.size()];
  MediaSessionReading reading;
  reading.title = text_of(track, "title");
  reading.artist = text_of(track, "artist");
  reading.album = text_of(track, "album");
  reading.playback_status = m.status.value_or(kMediaPlaybackPlaying);
  if (const auto t = track.find("timeline"); t != track.end() && t->is_object()) {
    reading.timeline = MediaTimelineTicks{t->value("start", std::int64_t{0}), t->value("end", std::int64_t{0}),
                                          t->value("position", std::int64_t{0})};
  }
  reading.thumbnail = thumbnail_of(track);
  reading.source_app = text_of(session, "sourceApp");
  return reading;
}

std::optional<double> default_endpoint_volume_scalar() {
  const nlohmann::json session = current_description();
  if (!session.is_object() || !session.contains("volume") || !session["volume"].is_number()) return std::nullopt;
  return session["volume"].get<double>();
}

bool request_media_session(MediaSessionRequest request) {
  const nlohmann::json session = current_description();
  const bool accepted =
      (session.is_boolean() && session.get<bool>()) || (session.is_object() && session.value("accepts", true));
  const char* name = request == MediaSessionRequest::play_pause ? "play_pause"
                     : request == MediaSessionRequest::next     ? "next"
                                                                : "previous";
  if (accepted) {
    std::lock_guard lock(model_mutex);
    SessionModel& m = session_model();
    sync(m, session);
    const std::size_t count = std::max<std::size_t>(tracks_of(session).size(), 1);
    if (request == MediaSessionRequest::next) m.track = (m.track + 1) % count;
    if (request == MediaSessionRequest::previous) m.track = (m.track + count - 1) % count;
    if (request == MediaSessionRequest::play_pause)
      m.status = m.status.value_or(kMediaPlaybackPlaying) == kMediaPlaybackPlaying ? 5 : kMediaPlaybackPlaying;
  }
  emulated::journal("media_session_request", {{"request", name}, {"accepted", accepted}});
  return accepted;
}

}  // namespace korvanet::platform
