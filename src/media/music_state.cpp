#include "media/music_state.hpp"

#include <bit>
#include <cstring>

#include "common/text.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::media {

namespace {

std::optional<std::string> text_member(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool true_member(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; an invalid byte counts as one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, n};
}

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

nlohmann::ordered_json music_state_to_value(const MusicState& m) {
  nlohmann::ordered_json out = {{"isAvailable", m.is_available}, {"isPlaying", m.is_playing}};
  if (m.title) out["title"] = *m.title;
  if (m.artist) out["artist"] = *m.artist;
  if (m.album) out["album"] = *m.album;
  if (m.artwork_asset_id) out["artworkAssetId"] = *m.artwork_asset_id;
  if (m.duration_ms) out["durationMs"] = *m.duration_ms;
  if (m.position_ms) out["positionMs"] = *m.position_ms;
  if (m.volume_percent) out["volumePercent"] = *m.volume_percent;
  if (m.source) out["source"] = *m.source;
  return out;
}

MusicState music_state_from_value(const nlohmann::json& value) {
  MusicState m;
  if (!value.is_object()) return m;
  m.is_available = true_member(value, "isAvailable");
  m.is_playing = true_member(value, "isPlaying");
  m.title = text_member(value, "title");
  m.artist = text_member(value, "artist");
  m.album = text_member(value, "album");
  m.artwork_asset_id = text_member(value, "artworkAssetId");
  m.duration_ms = unsigned_member(value, "durationMs");
  m.position_ms = unsigned_member(value, "positionMs");
  if (auto v = unsigned_member(value, "volumePercent"); v && *v <= 100)
    m.volume_percent = static_cast<std::uint8_t>(*v);
  m.source = text_member(value, "source");
  return m;
}

bool same_track(const MusicState& stored, const MediaSessionSnapshot& snapshot) {
  return stored.title == snapshot.title && stored.artist == snapshot.artist && stored.album == snapshot.album;
}

std::uint64_t siphash13(std::span<const std::uint8_t> data) {
  SipState s;  // the zero key leaves the initial constants as they are
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8));
  std::uint64_t last = load_le(data.data() + whole, data.size() - whole);
  last |= static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string artwork_asset_id_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> input(8 + bytes.size());
  const std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (!bytes.empty()) std::memcpy(input.data() + 8, bytes.data(), bytes.size());
  const std::uint64_t hash = siphash13(input);
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(hash >> (56 - 8 * i));
  return "artwork-" + to_hex(be);
}

std::string ArtworkAssets::artwork_asset_id(server::ServerState& state, const ArtworkImage& image) {
  static const std::vector<std::uint8_t> empty;
  const auto& bytes = image.bytes ? *image.bytes : empty;
  std::string id = artwork_asset_id_of(bytes);
  if (state.assets.contains(id)) return id;
  state.assets[id] = server::StoredAsset{
      image.content_type, image.bytes ? image.bytes : std::make_shared<const std::vector<std::uint8_t>>()};
  order_.emplace_back(id, bytes.size());
  total_ += bytes.size();
  while (total_ > bound_ && order_.size() > 1) {
    auto [old, size] = order_.front();
    order_.pop_front();
    total_ -= size;
    state.assets.erase(old);
  }
  return id;
}

std::optional<std::string> choose_artwork_asset_id(const MusicState& stored, server::ServerState& state,
                                                   ArtworkAssets& assets, const MediaSessionSnapshot& snapshot) {
  if (!same_track(stored, snapshot)) {
    if (!snapshot.artwork) return std::nullopt;
    return assets.artwork_asset_id(state, *snapshot.artwork);
  }
  if (!snapshot.artwork) return stored.artwork_asset_id;
  if (stored.artwork_asset_id) {
    const auto it = state.assets.find(*stored.artwork_asset_id);
    if (it != state.assets.end() && it->second.bytes && it->second.bytes->size() >= snapshot.artwork->size())
      return stored.artwork_asset_id;
  }
  return assets.artwork_asset_id(state, *snapshot.artwork);
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  std::size_t end = begin;  // one past the last non-space code point
  for (std::size_t i = begin; i < text.size();) {
    auto [c, n] = decode_at(text, i);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = decode_at(text, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = decode_at(text, i);
    // decode_at lets overlong forms, surrogates and values past U+10FFFF through: check the unit.
    if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else if (!is_valid_utf8(text.substr(i, n))) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string valid = to_valid_utf8(*text);
  const auto trimmed = trim_unicode_space(valid);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace korvanet::media
