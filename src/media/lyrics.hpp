// Synced lyrics: the LyricsState that devices receive as "lyrics", the LRC parser, the lyrics
// cache folder and the lookup request of the lyrics service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/music_state.hpp"

namespace korvanet::media {

struct LyricsLine {
  std::uint64_t start_ms = 0;
  std::optional<std::uint64_t> end_ms;
  std::string text;
  bool operator==(const LyricsLine&) const = default;
};

struct LyricsState {
  std::string status = "not_found";  // "available", "loading" or "not_found"
  std::optional<std::string> source;
  std::vector<LyricsLine> lines;
  bool is_available() const { return status == "available"; }
  bool operator==(const LyricsState&) const = default;

  static LyricsState not_found() { return {}; }
  static LyricsState loading() { return {"loading", std::nullopt, {}}; }
};

nlohmann::ordered_json lyrics_state_to_value(const LyricsState& lyrics);
// The stored JSON form read back; lines of the wrong shape are left out.
LyricsState lyrics_state_from_value(const nlohmann::json& value);

struct LyricsLookupRequest {
  std::optional<std::uint64_t> duration_ms;
  std::string key;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
};

// ASCII letters, digits, space, '-', '.', '_' stay; every other character becomes a space; runs of
// white space become one space, none at the ends.
std::string normalize_lyrics_key(std::string_view text);
// "artist|album|title|seconds", lower-cased; none when the normalized title is empty.
std::optional<std::string> lyrics_lookup_key(std::string_view title, const std::optional<std::string>& artist,
                                             const std::optional<std::string>& album,
                                             std::optional<std::uint64_t> duration_ms);

// The two folders lyrics are read from, in order: "lyrics" in the configuration directory and in
// the working directory (each left out when unknown).
std::vector<std::filesystem::path> lyrics_folders();

// The cache files tried for a track, in order. A name part that is empty or only dots never
// becomes a path part, and every path stays inside its folder.
std::vector<std::filesystem::path> lyrics_cache_candidates(const std::vector<std::filesystem::path>& folders,
                                                           std::string_view title,
                                                           const std::optional<std::string>& artist,
                                                           const std::optional<std::string>& album);
// The file a lookup writes for `request` inside `folder`; none when its name would not be a plain
// file name inside it.
std::optional<std::filesystem::path> lyrics_cache_file(const std::filesystem::path& folder,
                                                       const LyricsLookupRequest& request);

// The lyrics of a snapshot being applied over `stored`: the stored lyrics for the same track,
// else the first cached file that parses, "loading" or "not_found". Clears `last_request` on a
// track change.
LyricsState lyrics_state_for_track(const MusicState& stored, const LyricsState& stored_lyrics,
                                   std::optional<std::string>& last_request, const MediaSessionSnapshot& snapshot,
                                   const std::vector<std::filesystem::path>& folders);

// A lookup when one is due for the stored track; records its key in `last_request`.
std::optional<LyricsLookupRequest> lyrics_lookup_request(const MusicState& stored, bool lyrics_available,
                                                         std::optional<std::string>& last_request);

// What one track's lyrics may hold, so that the "lyrics" part of a patch or snapshot stays far
// below the message size a device reads (at worst about 1.6 MiB, every byte escaped).
inline constexpr std::size_t kLyricsLineLimit = 1000;
inline constexpr std::size_t kLyricsLineBytes = 256;

// The LRC parser; none when the text yields no line. Keeps the first kLyricsLineLimit lines in
// time order (a line with the same start and text as the one before it dropped), each text cut to
// kLyricsLineBytes on a character boundary.
std::optional<std::vector<LyricsLine>> parse_synced_lyrics(std::string_view text);

// Writes the trimmed LRC text for the request's track under "lyrics" in `config_dir` (nothing
// when absent); a failure is logged only.
void cache_lyrics_file(const std::optional<std::filesystem::path>& config_dir, const LyricsLookupRequest& request,
                       std::string_view text);

// The query of the lyrics service's "/api/get", form-encoded.
std::string lyrics_query(const LyricsLookupRequest& request);
// The lookup's result from a 2xx answer body: the parsed lines (with the trimmed LRC text put in
// `lrc_text` for the cache), or the not-found state.
LyricsState lyrics_from_answer(std::string_view body, std::string* lrc_text);

// application/x-www-form-urlencoded: a space becomes '+', bytes other than ASCII letters, digits,
// '*', '-', '.', '_' become %XX.
std::string form_encode(std::string_view text);

}  // namespace korvanet::media
