#include "media/lyrics.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/text.hpp"
#include "net/ws/websocket_upgrade.hpp"
#include "support/pipe_guard.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::media {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<LyricsLine>;

LyricsLine line(std::uint64_t start, std::optional<std::uint64_t> end, std::string text) {
  return {start, end, std::move(text)};
}

TEST(ParseSyncedLyrics, Table) {
  struct Case {
    std::string input;
    std::optional<Lines> lines;
  };
  const std::vector<Case> cases = {
      {"[00:12.00]Hello\r\n[00:10.00]First\n", Lines{line(10000, 11999, "First"), line(12000, {}, "Hello")}},
      {"[00:01.00][00:05.00]Chorus", Lines{line(1000, 4999, "Chorus"), line(5000, {}, "Chorus")}},
      {"[01:02.345]x", Lines{line(62345, {}, "x")}},
      {"[1:2.5]x\n[00:01]x", Lines{line(1000, 62499, "x"), line(62500, {}, "x")}},
      {"[ar:Someone]\n[00:07.00]", std::nullopt},
      {"[00:01.00]<00:01.00>Hel<00:01.50>lo world", Lines{line(1000, {}, "Hel lo world")}},
      {"[00:01.00]Text <unclosed", Lines{line(1000, {}, "Text")}},
      {"[00:01.00] [00:02.00]x", Lines{line(1000, {}, "[00:02.00]x")}},
      {"[-1:00.00]x\n[+:00]x\n[00:-1]x\n[00:nan]x", std::nullopt},
      {"[+01:00]x", Lines{line(60000, {}, "x")}},
      {"[00:03.00]A\n[00:03.00]A", Lines{line(3000, {}, "A")}},
      {"[00:03.00]A\n[00:03.00]B", Lines{line(3000, 2999, "A"), line(3000, {}, "B")}},
      // Blank lines, white space around lines, offsets and other metadata tags add nothing.
      {"\n  \n[offset:+500]\n  [00:02.00]  two  \n\n[length:03:00]", Lines{line(2000, {}, "two")}},
      // A lone carriage return is no line break; one at the end of the last line is trimmed.
      {"[00:01.00]a\rb\r", Lines{line(1000, {}, "a\rb")}},
      // Seconds forms: .5, 5., exponent, leading plus, negative zero; infinities are refused.
      {"[00:.5]a\n[00:5.]b\n[00:1e1]c\n[00:+2]d\n[00:-0]e\n[00:inf]f\n[00:1e400]g",
       Lines{line(0, 499, "e"), line(500, 1999, "a"), line(2000, 4999, "d"), line(5000, 9999, "b"),
             line(10000, {}, "c")}},
      // A time of 0 gives the line before it an end of 0, not a wrap-around.
      {"[00:00.00]a\n[00:00.00]b", Lines{line(0, 0, "a"), line(0, {}, "b")}},
      // Minutes too large for 64 bits skip the tag; large ones are held at the top.
      {"[99999999999999999999:00]x", std::nullopt},
      {"[307445734561825860:00]x", Lines{line(18446744073709551615u, {}, "x")}},
      // A tag without ':' or without ']' and word tags that leave nothing.
      {"[intro]x", std::nullopt},
      {"[00:01.00][00:02.00", Lines{line(1000, {}, "[00:02.00")}},
      {"[00:01.00]<a><b>", Lines{line(1000, {}, "<a><b>")}},
      // Invalid UTF-8 is replaced, never passed on.
      {"[00:01.00]caf\xC3\n[00:02.00]ok\xFF!",
       Lines{line(1000, 1999, "caf\xEF\xBF\xBD"), line(2000, {}, "ok\xEF\xBF\xBD!")}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_synced_lyrics(c.input), c.lines) << c.input;
}

// Random LRC-like texts from fixed seeds: whatever the input, the result keeps its invariants.
TEST(ParseSyncedLyrics, SeedReplayKeepsItsInvariants) {
  const std::string alphabet = "[]:.+-<>0123456789 ab\r\n\t\xC3\xA9\xFF";
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 random(seed);
    std::string text;
    const std::size_t length = random() % 300;
    for (std::size_t i = 0; i < length; ++i) {
      if (random() % 5 == 0) {
        text += "[0" + std::to_string(random() % 10) + ":" + std::to_string(random() % 60) + "." +
                std::to_string(random() % 100) + "]";
      } else {
        text += alphabet[random() % alphabet.size()];
      }
    }
    const auto lines = parse_synced_lyrics(text);
    EXPECT_EQ(lines, parse_synced_lyrics(text)) << seed;
    if (!lines) continue;
    ASSERT_FALSE(lines->empty()) << seed;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      const auto& l = (*lines)[i];
      EXPECT_FALSE(l.text.empty()) << seed;
      EXPECT_TRUE(is_valid_utf8(l.text)) << seed;
      if (i + 1 == lines->size()) {
        EXPECT_FALSE(l.end_ms) << seed;
        continue;
      }
      const auto& n = (*lines)[i + 1];
      EXPECT_LE(l.start_ms, n.start_ms) << seed;
      EXPECT_EQ(l.end_ms, n.start_ms == 0 ? 0 : n.start_ms - 1) << seed;
      EXPECT_FALSE(l.start_ms == n.start_ms && l.text == n.text) << seed;
    }
  }
}

std::string lrc_time(std::uint64_t ms) {
  const std::uint64_t hundredths = ms % 1000 / 10;
  return "[" + std::to_string(ms / 60'000) + ":" + std::to_string(ms % 60'000 / 1000) + "." +
         (hundredths < 10 ? "0" : "") + std::to_string(hundredths) + "]";
}

// Whatever the answer holds, a track keeps at most kLyricsLineLimit lines (the first in time) of
// at most kLyricsLineBytes each, cut on a character boundary; a line with many tags included.
TEST(ParseSyncedLyrics, BoundsTheLinesAndTheirLength) {
  std::string reversed;  // 1500 lines, latest first
  for (std::uint64_t i = 1500; i-- > 0;) reversed += lrc_time(i * 1000) + "line " + std::to_string(i) + "\n";
  std::string many_tags;  // one line with 20,000 times
  for (std::uint64_t i = 0; i < 20'000; ++i) many_tags += lrc_time(i * 10);
  many_tags += std::string(1000, 'w');
  const std::string accented = "[00:01.00]a" + [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "\xC3\xA9";
    return text;
  }();
  struct Case {
    std::string name, input;
    std::size_t count;
    std::string first_text, last_text;
    std::uint64_t last_start;
  };
  const std::vector<Case> cases = {
      {"reversed", reversed, kLyricsLineLimit, "line 0", "line 999", 999'000},
      {"many tags", many_tags, kLyricsLineLimit, std::string(kLyricsLineBytes, 'w'), std::string(kLyricsLineBytes, 'w'),
       9990},
      {"long accented", accented, 1, accented.substr(10, 255), accented.substr(10, 255), 1000},
      {"long with spaces", "[00:01.00]" + std::string(255, 'x') + "   y", 1, std::string(255, 'x'),
       std::string(255, 'x'), 1000},
  };
  for (const auto& c : cases) {
    const auto lines = parse_synced_lyrics(c.input);
    ASSERT_TRUE(lines) << c.name;
    EXPECT_EQ(lines->size(), c.count) << c.name;
    EXPECT_EQ(lines->front().text, c.first_text) << c.name;
    EXPECT_EQ(lines->back().text, c.last_text) << c.name;
    EXPECT_EQ(lines->back().start_ms, c.last_start) << c.name;
    EXPECT_FALSE(lines->back().end_ms) << c.name;
  }
}

// The largest lyrics a track can get, every text byte one that JSON escapes, stay well within
// the message size a device reads, beside the rest of a snapshot.
TEST(ParseSyncedLyrics, TheLargestLyricsFitInADeviceMessage) {
  std::string worst;
  for (std::uint64_t i = 0; i < kLyricsLineLimit + 10; ++i)
    worst += "[" + std::to_string(300'000'000'000'000 + i) + ":59.99]x" + std::string(kLyricsLineBytes, '\x01') + "\n";
  const auto lines = parse_synced_lyrics(worst);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), kLyricsLineLimit);
  const LyricsState state{"available", "LRCLIB", *lines};
  const nlohmann::json patch = {{"type", "state.patch"}, {"state", {{"lyrics", lyrics_state_to_value(state)}}}};
  EXPECT_LT(patch.dump().size(), server::kWebSocketMessageLimit / 2);
}

TEST(NormalizeLyricsKey, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Rock/Jazz", "Rock Jazz"},
      {"  Ren\xC3\xA9"
       "e  ",
       "Ren e"},
      {"Rock & Roll", "Rock Roll"},
      {"Dr. Lantern_(Live)", "Dr. Lantern_ Live"},
      {"..", ".."},
      {"\t\n", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_lyrics_key(in), out) << in;
}

TEST(LyricsLookupKey, WorkedExampleAndMissingTitle) {
  EXPECT_EQ(lyrics_lookup_key("Don't Stop", "Band", std::nullopt, 215'500), "band||don t stop|215");
  EXPECT_EQ(lyrics_lookup_key("Song", std::nullopt, "LP", std::nullopt), "|lp|song|0");
  EXPECT_EQ(lyrics_lookup_key("!!!", "Band", std::nullopt, 1000), std::nullopt);
}

TEST(LyricsQuery, WorkedExamples) {
  LyricsLookupRequest request{215'500, "k", "Don't Stop", "Band", std::nullopt};
  EXPECT_EQ(lyrics_query(request), "track_name=Don%27t+Stop&artist_name=Band&duration=216");
  request.duration_ms = 214'500;
  request.album = "Caf\xC3\xA9 *Live*";
  EXPECT_EQ(lyrics_query(request), "track_name=Don%27t+Stop&artist_name=Band&album_name=Caf%C3%A9+*Live*&duration=214");
  request = {0, "k", "a~b", std::nullopt, std::nullopt};
  EXPECT_EQ(lyrics_query(request), "track_name=a%7Eb&duration=0");
  request.duration_ms.reset();
  EXPECT_EQ(lyrics_query(request), "track_name=a%7Eb");
}

TEST(LyricsLookupRequest, OncePerKeyUntilTheKeyChanges) {
  MusicState music;
  music.title = "  Song ";
  music.artist = " ";
  music.duration_ms = 200'400;
  std::optional<std::string> last;
  const auto first = lyrics_lookup_request(music, false, last);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->key, "||song|200");
  EXPECT_EQ(first->title, "Song");
  EXPECT_EQ(first->artist, std::nullopt);
  EXPECT_EQ(last, "||song|200");
  EXPECT_FALSE(lyrics_lookup_request(music, false, last)) << "same key";
  music.duration_ms = 200'900;
  EXPECT_FALSE(lyrics_lookup_request(music, false, last)) << "same whole seconds";
  music.duration_ms = 201'000;
  EXPECT_TRUE(lyrics_lookup_request(music, false, last)) << "new whole seconds";
  music.duration_ms = 300'000;
  EXPECT_FALSE(lyrics_lookup_request(music, true, last)) << "lyrics available";
  music.title = " ";
  EXPECT_FALSE(lyrics_lookup_request(music, false, last)) << "blank title";
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

MediaSessionSnapshot track(std::optional<std::string> title, std::optional<std::string> artist,
                           std::optional<std::string> album = std::nullopt) {
  MediaSessionSnapshot s;
  s.is_available = title.has_value();
  s.title = std::move(title);
  s.artist = std::move(artist);
  s.album = std::move(album);
  return s;
}

TEST(LyricsStateForTrack, ReadsTheCacheFoldersInOrder) {
  korvanet::testing::TempDir dir;
  const fs::path config = dir.path() / "config" / "lyrics";
  const fs::path cwd = dir.path() / "cwd" / "lyrics";
  const std::vector<fs::path> folders = {config, cwd};
  MusicState stored;
  std::optional<std::string> last = "old";

  // Only in the working directory's folder.
  write_file(cwd / "Band - Song.lrc", "[00:01.00]one");
  auto lyrics = lyrics_state_for_track(stored, {}, last, track("Song", "Band"), folders);
  EXPECT_EQ(lyrics, (LyricsState{"available", (cwd / "Band - Song.lrc").string(), {line(1000, {}, "one")}}));
  EXPECT_EQ(last, std::nullopt) << "a new track clears the remembered key";

  // The configuration folder comes first; a file without a timed line is passed over, and the
  // album form is a path into subfolders.
  write_file(config / "Band - Song.lrc", "[ar:Band]\nno times");
  write_file(config / "Band" / "LP" / "Song.lrc", "[00:02.00]two");
  lyrics = lyrics_state_for_track(stored, {}, last, track("Song", "Band", "LP"), folders);
  EXPECT_EQ(lyrics.source, (config / "Band" / "LP" / "Song.lrc").string());

  // Not valid UTF-8: the next candidate.
  write_file(config / "Solo.lrc", "[00:03.00]bad \xFF");
  write_file(cwd / "Solo.lrc", "[00:04.00]good");
  EXPECT_EQ(lyrics_state_for_track(stored, {}, last, track("Solo", std::nullopt), folders).source,
            (cwd / "Solo.lrc").string());

  // A pipe, or a file that reads on past the bound: the next candidate, without waiting.
  ASSERT_EQ(::mkfifo((config / "Piped.lrc").c_str(), 0600), 0);
  write_file(cwd / "Piped.lrc", "[00:05.00]after the pipe");
  fs::create_symlink("/proc/self/pagemap", config / "Endless.lrc");
  write_file(cwd / "Endless.lrc", "[00:06.00]after the endless file");
  for (const std::string title : {"Piped", "Endless"}) {
    const auto found = korvanet::testing::without_waiting_on(config / "Piped.lrc", [&] {
      return lyrics_state_for_track(stored, {}, last, track(title, std::nullopt), folders);
    });
    EXPECT_EQ(found.source, (cwd / (title + ".lrc")).string());
  }

  EXPECT_EQ(lyrics_state_for_track(stored, {}, last, track("Missing", "Band"), folders), LyricsState::loading());
  EXPECT_EQ(lyrics_state_for_track(stored, {}, last, track(std::nullopt, "Band"), folders), LyricsState::not_found());

  // The same track keeps what is stored, "loading" included, and the remembered key.
  stored.title = "Song";
  stored.artist = "Band";
  last = "kept";
  EXPECT_EQ(lyrics_state_for_track(stored, LyricsState::loading(), last, track("Song", "Band"), folders),
            LyricsState::loading());
  EXPECT_EQ(last, "kept");
}

TEST(LyricsCachePaths, NeverLeaveTheFolder) {
  const fs::path folder = "/cache/lyrics";
  struct Case {
    std::string title;
    std::optional<std::string> artist, album;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"Song", "Band", "LP", {"Band - Song.lrc", "Band/LP/Song.lrc", "Song.lrc"}},
      {"a/b", "..", "..", {".. - a b.lrc", "a b.lrc"}},
      {"../../etc/passwd", ".", std::nullopt, {". - .. .. etc passwd.lrc", ".. .. etc passwd.lrc"}},
      {"x", "Band", "...", {"Band - x.lrc", "x.lrc"}},
      {"x", "!!", "LP", {" - x.lrc", "x.lrc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& p : lyrics_cache_candidates({folder}, c.title, c.artist, c.album)) {
      names.push_back(p.lexically_relative(folder).generic_string());
      EXPECT_EQ(p.lexically_normal().parent_path().string().rfind(folder.string(), 0), 0u) << p;
    }
    EXPECT_EQ(names, c.names) << c.title;
  }
  EXPECT_EQ(lyrics_cache_file(folder, {0, "k", "a/b", "..", std::nullopt}), folder / ".. - a b.lrc");
  EXPECT_EQ(lyrics_cache_file(folder, {0, "k", "Song", "!!", std::nullopt}), folder / " - Song.lrc");
  EXPECT_EQ(lyrics_cache_file(folder, {0, "k", "..", std::nullopt, std::nullopt}), folder / "...lrc");
}

TEST(CacheLyricsFile, WritesInsideTheLyricsFolderAndReportsFailuresOnly) {
  korvanet::testing::TempDir dir;
  cache_lyrics_file(dir.path(), {0, "k", "x/y", "..", std::nullopt}, "[00:01.00]a");
  EXPECT_TRUE(fs::exists(dir.path() / "lyrics" / ".. - x y.lrc"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  cache_lyrics_file(std::nullopt, {0, "k", "t", std::nullopt, std::nullopt}, "x");  // no folder: nothing
  // The lyrics folder cannot be made (a file is in its place): silently nothing.
  korvanet::testing::TempDir other;
  write_file(other.path() / "lyrics", "file");
  cache_lyrics_file(other.path(), {0, "k", "t", std::nullopt, std::nullopt}, "x");
  EXPECT_TRUE(fs::is_regular_file(other.path() / "lyrics"));
}

TEST(LyricsFromAnswer, Table) {
  const Lines one = {line(1000, {}, "a")};
  const std::vector<std::pair<std::string, LyricsState>> cases = {
      {R"({"syncedLyrics":" [00:01.00]a \n","instrumental":false,"id":3})", {"available", "LRCLIB", one}},
      {R"({"syncedLyrics":"[00:01.00]a","instrumental":null})", {"available", "LRCLIB", one}},
      {R"({"syncedLyrics":"[00:01.00]a","instrumental":true})", LyricsState::not_found()},
      {R"({"plainLyrics":"a"})", LyricsState::not_found()},
      {R"({"syncedLyrics":null})", LyricsState::not_found()},
      {R"({"syncedLyrics":"  "})", LyricsState::not_found()},
      {R"({"syncedLyrics":"no times"})", LyricsState::not_found()},
      {R"({"syncedLyrics":5})", LyricsState::not_found()},
      {R"({"syncedLyrics":"[00:01.00]a","syncedLyrics":"[00:01.00]a"})", LyricsState::not_found()},
      {R"({"syncedLyrics":"[00:01.00]a","instrumental":"no"})", LyricsState::not_found()},
      {"[]", LyricsState::not_found()},
      {"not json", LyricsState::not_found()},
  };
  for (const auto& [body, expected] : cases) {
    std::string lrc;
    EXPECT_EQ(lyrics_from_answer(body, &lrc), expected) << body;
    if (expected.is_available()) {
      EXPECT_EQ(lrc, "[00:01.00]a");
    }
  }
}

TEST(LyricsState, JsonFormRoundTrips) {
  const LyricsState lyrics{"available", "LRCLIB", {line(0, 999, "a"), line(1000, {}, "b")}};
  const auto value = lyrics_state_to_value(lyrics);
  EXPECT_EQ(
      value.dump(),
      R"({"isAvailable":true,"status":"available","source":"LRCLIB","lines":[{"startMs":0,"endMs":999,"text":"a"},{"startMs":1000,"text":"b"}]})");
  EXPECT_EQ(lyrics_state_from_value(nlohmann::json(value)), lyrics);
  EXPECT_EQ(lyrics_state_to_value(LyricsState::not_found()).dump(),
            R"({"isAvailable":false,"status":"not_found","lines":[]})");
}

}  // namespace
}  // namespace korvanet::media
