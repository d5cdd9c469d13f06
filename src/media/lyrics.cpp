#include "media/lyrics.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "common/diagnostics.hpp"
#include "common/json/dom.hpp"
#include "common/text.hpp"
#include "platform/config_dir.hpp"
#include "platform/files.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::media {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> parse_minutes(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A decimal number: an optional sign, digits with at most one point (at least one digit), and an
// optional exponent. Not-a-number and infinities are refused later as not finite.
std::optional<double> parse_seconds(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (is_digit(text[i])) {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::string plain(text.substr(mantissa));
  double value = 0;
  const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
  if (error == std::errc::result_out_of_range) {
    value = std::strtod(plain.c_str(), nullptr);  // overflow to infinity, underflow to zero
  } else if (error != std::errc() || end != plain.data() + plain.size()) {
    return std::nullopt;
  }
  if (text.front() == '-') value = -value;
  return value;
}

std::optional<std::uint64_t> tag_time(std::string_view tag) {
  const auto colon = tag.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto minutes = parse_minutes(tag.substr(0, colon));
  if (!minutes) return std::nullopt;
  const auto seconds = parse_seconds(tag.substr(colon + 1));
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  const std::uint64_t minute_ms = *minutes > kMax / 60'000 ? kMax : *minutes * 60'000;
  const double ms = std::round(*seconds * 1000.0);
  const std::uint64_t second_ms = ms <= 0 ? 0 : ms >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(ms);
  return saturating_add(minute_ms, second_ms);
}

std::string join_pieces(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

// The words of a line without its word-timing tags.
std::string line_text(std::string_view rest) {
  const std::string_view trimmed = trim_unicode_space(rest);
  if (rest.find('<') == std::string_view::npos) return std::string(trimmed);
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const auto open = rest.find('<', pos);
    const auto piece = rest.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    for (auto w : split_unicode_space(piece)) words.push_back(w);
    if (open == std::string_view::npos) break;
    const auto close = rest.find('>', open + 1);
    if (close == std::string_view::npos) break;
    pos = close + 1;
  }
  std::string joined = join_pieces(words);
  if (joined.empty()) return std::string(trimmed);
  return joined;
}

// The text of one line cut to kLyricsLineBytes, on a character boundary of the valid UTF-8 text.
std::string cut_line_text(std::string text) {
  if (text.size() <= kLyricsLineBytes) return text;
  std::size_t end = kLyricsLineBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return std::string(trim_unicode_space(text));
}

// The parsed lines before they are sorted: each line's text once, and one entry per time tag
// naming it, so a line with many tags never copies its text.
struct TimedTexts {
  std::vector<std::string> texts;
  std::vector<std::pair<std::uint64_t, std::size_t>> times;  // start, index into `texts`
};

void parse_line(std::string_view raw, TimedTexts& out) {
  std::string_view rest = trim_unicode_space(raw);
  if (rest.empty()) return;
  std::vector<std::uint64_t> times;
  while (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) break;
    if (auto t = tag_time(rest.substr(1, close - 1))) times.push_back(*t);
    rest.remove_prefix(close + 1);
  }
  if (times.empty()) return;
  std::string text = line_text(rest);
  if (text.empty()) return;
  out.texts.push_back(cut_line_text(std::move(text)));
  for (auto t : times) out.times.emplace_back(t, out.texts.size() - 1);
}

std::optional<std::string> normalized_part(const std::optional<std::string>& text) {
  auto trimmed = trimmed_or_none(text);
  if (!trimmed) return std::nullopt;
  return normalize_lyrics_key(*trimmed);
}

bool only_dots_or_empty(std::string_view part) { return part.find_first_not_of('.') == std::string_view::npos; }

// `folder` joined with `parts`, or none when a part could step out of it or the result leaves it.
std::optional<std::filesystem::path> inside(const std::filesystem::path& folder,
                                            std::initializer_list<std::string> parts) {
  std::filesystem::path path = folder;
  for (const auto& part : parts) {
    if (only_dots_or_empty(part) || part.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return std::nullopt;
    path /= part;
  }
  const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return path;
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.string()); }

// Bounded and never waiting, as every stored file: the cache folder is anyone's to fill.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = security::read_stored_file(path);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

nlohmann::ordered_json lyrics_state_to_value(const LyricsState& lyrics) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const auto& line : lyrics.lines) {
    nlohmann::ordered_json l = {{"startMs", line.start_ms}};
    if (line.end_ms) l["endMs"] = *line.end_ms;
    l["text"] = line.text;
    lines.push_back(std::move(l));
  }
  nlohmann::ordered_json out = {{"isAvailable", lyrics.is_available()}, {"status", lyrics.status}};
  if (lyrics.source) out["source"] = *lyrics.source;
  out["lines"] = std::move(lines);
  return out;
}

LyricsState lyrics_state_from_value(const nlohmann::json& value) {
  LyricsState out;
  if (!value.is_object()) return out;
  if (auto it = value.find("status"); it != value.end() && it->is_string()) out.status = it->get<std::string>();
  if (auto it = value.find("source"); it != value.end() && it->is_string()) out.source = it->get<std::string>();
  if (auto it = value.find("lines"); it != value.end() && it->is_array()) {
    for (const auto& l : *it) {
      if (!l.is_object() || !l.contains("startMs") || !l["startMs"].is_number_unsigned() || !l.contains("text") ||
          !l["text"].is_string())
        continue;
      LyricsLine line{l["startMs"].get<std::uint64_t>(), std::nullopt, l["text"].get<std::string>()};
      if (l.contains("endMs") && l["endMs"].is_number_unsigned()) line.end_ms = l["endMs"].get<std::uint64_t>();
      out.lines.push_back(std::move(line));
    }
  }
  return out;
}

std::string normalize_lyrics_key(std::string_view text) {
  std::string mapped(text);
  for (char& c : mapped) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b < 0x80 && std::isalnum(b)) || c == ' ' || c == '-' || c == '.' || c == '_';
    if (!keep) c = ' ';
  }
  // Every non-ASCII byte became a space, so one character of several bytes leaves one gap.
  std::string out;
  std::size_t i = 0;
  while (i < mapped.size()) {
    while (i < mapped.size() && mapped[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < mapped.size() && mapped[i] != ' ') ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(mapped, start, i - start);
    }
  }
  return out;
}

std::optional<std::string> lyrics_lookup_key(std::string_view title, const std::optional<std::string>& artist,
                                             const std::optional<std::string>& album,
                                             std::optional<std::uint64_t> duration_ms) {
  const std::string t = normalize_lyrics_key(title);
  if (t.empty()) return std::nullopt;
  const std::string key = (artist ? normalize_lyrics_key(*artist) : "") + "|" +
                          (album ? normalize_lyrics_key(*album) : "") + "|" + t + "|" +
                          std::to_string(duration_ms.value_or(0) / 1000);
  return ascii_lower(key);
}

std::vector<std::filesystem::path> lyrics_folders() {
  std::vector<std::filesystem::path> folders;
  if (auto dir = platform::config_dir()) folders.push_back(*dir / "lyrics");
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) folders.push_back(cwd / "lyrics");
  return folders;
}

std::vector<std::filesystem::path> lyrics_cache_candidates(const std::vector<std::filesystem::path>& folders,
                                                           std::string_view title,
                                                           const std::optional<std::string>& artist,
                                                           const std::optional<std::string>& album) {
  const std::string t = normalize_lyrics_key(trim_unicode_space(title));
  const auto a = normalized_part(artist);
  const auto b = normalized_part(album);
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    if (a) {
      if (auto p = inside(folder, {*a + " - " + t + ".lrc"})) out.push_back(*p);
      if (b) {
        if (auto p = inside(folder, {*a, *b, t + ".lrc"})) out.push_back(*p);
      }
    }
    if (auto p = inside(folder, {t + ".lrc"})) out.push_back(*p);
  }
  return out;
}

std::optional<std::filesystem::path> lyrics_cache_file(const std::filesystem::path& folder,
                                                       const LyricsLookupRequest& request) {
  const std::string title = normalize_lyrics_key(request.title);
  if (request.artist) return inside(folder, {normalize_lyrics_key(*request.artist) + " - " + title + ".lrc"});
  return inside(folder, {title + ".lrc"});
}

LyricsState lyrics_state_for_track(const MusicState& stored, const LyricsState& stored_lyrics,
                                   std::optional<std::string>& last_request, const MediaSessionSnapshot& snapshot,
                                   const std::vector<std::filesystem::path>& folders) {
  if (same_track(stored, snapshot)) return stored_lyrics;
  last_request.reset();
  const auto title = trimmed_or_none(snapshot.title);
  if (!title) return LyricsState::not_found();
  for (const auto& candidate : lyrics_cache_candidates(folders, *title, snapshot.artist, snapshot.album)) {
    const auto text = read_text_file(candidate);
    if (!text) continue;
    auto lines = parse_synced_lyrics(*text);
    if (!lines) continue;
    return LyricsState{"available", path_text(candidate), std::move(*lines)};
  }
  return LyricsState::loading();
}

std::optional<LyricsLookupRequest> lyrics_lookup_request(const MusicState& stored, bool lyrics_available,
                                                         std::optional<std::string>& last_request) {
  if (lyrics_available) return std::nullopt;
  const auto title = trimmed_or_none(stored.title);
  if (!title) return std::nullopt;
  const auto artist = trimmed_or_none(stored.artist);
  const auto album = trimmed_or_none(stored.album);
  auto key = lyrics_lookup_key(*title, artist, album, stored.duration_ms);
  if (!key || key == last_request) return std::nullopt;
  last_request = *key;
  return LyricsLookupRequest{stored.duration_ms, std::move(*key), *title, artist, album};
}

std::optional<std::vector<LyricsLine>> parse_synced_lyrics(std::string_view input) {
  const std::string valid = to_valid_utf8(input);
  const std::string_view text = valid;
  TimedTexts parsed;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    parse_line(line, parsed);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  auto& times = parsed.times;
  std::stable_sort(times.begin(), times.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LyricsLine> lines;
  for (const auto& [start_ms, index] : times) {
    if (lines.size() == kLyricsLineLimit) break;
    const std::string& line_text = parsed.texts[index];
    if (!lines.empty() && lines.back().start_ms == start_ms && lines.back().text == line_text) continue;
    lines.push_back({start_ms, std::nullopt, line_text});
  }
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto next = lines[i + 1].start_ms;
    lines[i].end_ms = next == 0 ? 0 : next - 1;
  }
  if (lines.empty()) return std::nullopt;
  return lines;
}

void cache_lyrics_file(const std::optional<std::filesystem::path>& config_dir, const LyricsLookupRequest& request,
                       std::string_view text) {
  if (!config_dir) return;
  const auto folder = *config_dir / "lyrics";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return;
  const auto path = lyrics_cache_file(folder, request);
  if (!path) return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.close();
  if (!out) {
    log_line("[sablecrest] failed to cache lyrics at " + path_text(*path) + ": " + std::strerror(errno));
  }
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x80 && std::isalnum(b)) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string lyrics_query(const LyricsLookupRequest& request) {
  std::string query = "track_name=" + form_encode(request.title);
  if (request.artist) query += "&artist_name=" + form_encode(*request.artist);
  if (request.album) query += "&album_name=" + form_encode(*request.album);
  if (request.duration_ms) {
    std::uint64_t seconds = *request.duration_ms / 1000;
    const std::uint64_t rest = *request.duration_ms % 1000;
    if (rest > 500 || (rest == 500 && seconds % 2 == 1)) ++seconds;  // halves to the even neighbour
    query += "&duration=" + std::to_string(seconds);
  }
  return query;
}

LyricsState lyrics_from_answer(std::string_view body, std::string* lrc_text) {
  const auto value = strict_json::parse_value(body);
  if (!value || !value->is_object()) return LyricsState::not_found();
  const strict_json::StrictObject answer(*value);
  const auto instrumental = answer.optional_bool("instrumental");
  const auto synced = answer.optional_string("syncedLyrics");
  if (!instrumental || !synced) return LyricsState::not_found();
  if (instrumental->value_or(false) || !*synced) return LyricsState::not_found();
  const std::string_view trimmed = trim_unicode_space(**synced);
  if (trimmed.empty()) return LyricsState::not_found();
  auto lines = parse_synced_lyrics(trimmed);
  if (!lines) return LyricsState::not_found();
  if (lrc_text) *lrc_text = std::string(trimmed);
  return LyricsState{"available", "LRCLIB", std::move(*lines)};
}

}  // namespace korvanet::media
