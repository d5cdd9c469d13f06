// The now-playing records: one reading of the media session, the artwork image, the MusicState
// that devices receive as "music", and the artwork asset ids.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanet::server {
struct ServerState;
}

namespace korvanet::media {

struct ArtworkImage {
  std::string content_type;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // never null in a stored image
  std::size_t size() const { return bytes ? bytes->size() : 0; }
};

// One reading of the media session. Texts are trimmed and absent rather than empty; positionMs
// is present exactly when durationMs is.
struct MediaSessionSnapshot {
  bool is_available = false;
  bool is_playing = false;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> position_ms;
  std::optional<ArtworkImage> artwork;
  std::string source = "windows gsmtc";
  std::optional<std::uint8_t> volume_percent;
};

struct MusicState {
  bool is_available = false;
  bool is_playing = false;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> artwork_asset_id;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> position_ms;
  std::optional<std::uint8_t> volume_percent;
  std::optional<std::string> source = "os media";
  bool operator==(const MusicState&) const = default;
};

// Keys in order, absent members left out.
nlohmann::ordered_json music_state_to_value(const MusicState& music);
// The stored JSON form read back; members of the wrong kind count as absent.
MusicState music_state_from_value(const nlohmann::json& value);

// Same title, artist and album (an absent value equals only an absent value).
bool same_track(const MusicState& stored, const MediaSessionSnapshot& snapshot);

// SipHash-1-3 with a zero key.
std::uint64_t siphash13(std::span<const std::uint8_t> data);
// "artwork-" and 16 lower-case hex digits of the hash of the byte count (u64 little-endian)
// followed by the bytes.
std::string artwork_asset_id_of(std::span<const std::uint8_t> bytes);

// The artwork entries of the asset store, oldest first, with their byte total. Only touched with
// "state lock" held (every call takes the ServerState it guards); app icons in the store are not
// counted and never removed here.
class ArtworkAssets {
 public:
  // Bytes of artwork the store keeps; older covers go first beyond it, the newest always stays.
  static constexpr std::size_t kDefaultByteBound = 64 * 1024 * 1024;
  explicit ArtworkAssets(std::size_t byte_bound = kDefaultByteBound) : bound_(byte_bound) {}

  // The image's id; stores the image under it when the id is new, else keeps the stored entry.
  std::string artwork_asset_id(server::ServerState& state, const ArtworkImage& image);
  std::size_t stored_bytes() const { return total_; }

 private:
  std::size_t bound_;
  std::size_t total_ = 0;
  std::deque<std::pair<std::string, std::size_t>> order_;
};

// The artworkAssetId of the MusicState that `snapshot` makes from `stored`.
std::optional<std::string> choose_artwork_asset_id(const MusicState& stored, server::ServerState& state,
                                                   ArtworkAssets& assets, const MediaSessionSnapshot& snapshot);

// Unicode white space (the White_Space property) trimmed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// The pieces between runs of Unicode white space, none empty.
std::vector<std::string_view> split_unicode_space(std::string_view text);
// Valid UTF-8: each invalid byte becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Trimmed (made valid UTF-8 first), and none when that leaves nothing.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text);

}  // namespace korvanet::media
