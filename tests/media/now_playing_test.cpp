#include "media/now_playing.hpp"

#include <fstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "media/media_fixture.hpp"

namespace korvanet::media {
namespace {

using platform::MediaSessionReading;
using platform::MediaThumbnailReading;
using platform::MediaTimelineTicks;

MediaSessionReading reading(std::string title) {
  MediaSessionReading r;
  r.title = std::move(title);
  r.playback_status = platform::kMediaPlaybackPlaying;
  return r;
}

std::vector<std::uint8_t> payload_of(std::string_view text, std::size_t size = 0) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  if (size > out.size()) out.resize(size);
  return out;
}

TEST(SnapshotFromReading, UnavailableSessions) {
  const auto none = snapshot_from_reading(std::nullopt, 0.5);
  EXPECT_EQ(none.is_available, false);
  EXPECT_EQ(none.source, "windows gsmtc");
  EXPECT_EQ(none.volume_percent, 50);
  EXPECT_FALSE(none.title);
  auto blank = reading(" \t ");
  blank.artist = "Band";
  blank.timeline = MediaTimelineTicks{0, 100'000, 0};
  const auto untitled = snapshot_from_reading(blank, std::nullopt);
  EXPECT_FALSE(untitled.is_available || untitled.artist || untitled.duration_ms || untitled.volume_percent);
}

TEST(SnapshotFromReading, TextsPlaybackAndSource) {
  auto r = reading("  Song  ");
  r.artist = "   ";
  r.album = "LP";
  r.playback_status = 5;
  r.source_app = "  ";
  const auto s = snapshot_from_reading(r, std::nullopt);
  EXPECT_TRUE(s.is_available);
  EXPECT_FALSE(s.is_playing);
  EXPECT_EQ(s.title, "Song");
  EXPECT_EQ(s.artist, std::nullopt);
  EXPECT_EQ(s.album, "LP");
  EXPECT_EQ(s.source, "windows gsmtc");
  r.source_app = " Player.App ";
  EXPECT_EQ(snapshot_from_reading(r, std::nullopt).source, "Player.App");
}

TEST(TimelineMs, Table) {
  struct Case {
    MediaTimelineTicks ticks;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> ms;  // position, duration
  };
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {{0, 2'000'000'000, 300'000'000}, std::pair{30'000u, 200'000u}},
      {{10'000'000, 20'000'000, 5'000'000}, std::pair{0u, 1'000u}},  // before the start
      {{0, 20'000'000, 90'000'000}, std::pair{2'000u, 2'000u}},      // past the end
      {{0, 19'999, 19'999}, std::pair{1u, 1u}},                      // truncating
      {{5, 5, 5}, std::nullopt},                                     // end not after start
      {{9, 5, 5}, std::nullopt},
      {{-big, big, big}, std::pair{static_cast<std::uint64_t>(big) / 10'000, static_cast<std::uint64_t>(big) / 10'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(timeline_ms(c.ticks), c.ms) << c.ticks.start << " " << c.ticks.end;
}

TEST(SnapshotFromReading, Artwork) {
  using namespace std::string_view_literals;
  struct Case {
    std::uint64_t reported;
    std::vector<std::uint8_t> bytes;
    std::string type;
    std::optional<std::string> expected;
  };
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::vector<Case> cases = {
      {8, payload_of(png), "application/octet-stream", "image/png"},
      {8, payload_of(png), "image/x-icon", "image/x-icon"},
      {8, payload_of(png), "image/", "image/"},  // six bytes: long enough to be taken as reported
      {6, payload_of("GIF89a"), "", "image/gif"},
      {12, payload_of("RIFF\0\0\0\0WEBP"sv), "", "image/webp"},
      {11, payload_of("RIFF\0\0\0\0WEB"sv), "", "image/jpeg"},
      {3, payload_of("abc"), "", "image/jpeg"},
      {0, payload_of("abc"), "", std::nullopt},
      {platform::kMaxMediaThumbnailBytes + 1, payload_of("abc"), "", std::nullopt},
      {5, {}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = reading("Song");
    r.thumbnail = MediaThumbnailReading{c.reported, c.bytes, c.type};
    const auto s = snapshot_from_reading(r, std::nullopt);
    EXPECT_EQ(s.artwork ? std::optional(s.artwork->content_type) : std::nullopt, c.expected) << c.reported;
    EXPECT_TRUE(s.is_available);
  }
}

TEST(VolumePercent, RoundsAndHolds) {
  EXPECT_EQ(volume_percent(0.994), 99);
  EXPECT_EQ(volume_percent(0.995), 100);
  EXPECT_EQ(volume_percent(0.125), 13);
  EXPECT_EQ(volume_percent(1.5), 100);
  EXPECT_EQ(volume_percent(-0.2), 0);
  EXPECT_EQ(volume_percent(std::nan("")), 0);
}

TEST(ArtworkSearchTerm, JoinsTheTrimmedTexts) {
  MediaSessionSnapshot s;
  EXPECT_EQ(artwork_search_term(s), std::nullopt);
  s.title = "Song";
  s.album = "LP";
  EXPECT_EQ(artwork_search_term(s), "Song LP");
  s.artist = "Band";
  EXPECT_EQ(artwork_search_term(s), "Song Band LP");
}

class PublishTest : public testing::MediaFixture {
 protected:
  // A port that takes connections and never answers: the lookups a publish starts stay pending,
  // so only the publishes themselves send patches.
  std::string lookup_host() override { return "127.0.0.1:" + std::to_string(silent_peer.local_endpoint().port()); }
  boost::asio::io_context silent_io;
  boost::asio::ip::tcp::acceptor silent_peer{silent_io, {boost::asio::ip::make_address("127.0.0.1"), 0}};

  MediaSessionSnapshot playing(std::string title, std::size_t artwork = 0) {
    MediaSessionSnapshot s;
    s.is_available = true;
    s.is_playing = true;
    s.title = std::move(title);
    s.artist = "Band";
    s.duration_ms = 200'000;
    s.position_ms = 1'000;
    s.volume_percent = 40;
    if (artwork) s.artwork = ArtworkImage{"image/png", std::make_shared<const std::vector<std::uint8_t>>(artwork, 1)};
    return s;
  }
  Result<bool> publish(const MediaSessionSnapshot& s) {
    return on_runtime([this, s] { return publish_media_snapshot(app, s); });
  }
};

TEST_F(PublishTest, APatchOnlyWhenSomethingChanged) {
  auto s = playing("Song");
  EXPECT_EQ(publish(s), true);
  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0]["state"]["music"],
      nlohmann::json::parse(R"({"isAvailable":true,"isPlaying":true,"title":"Song","artist":"Band",)"
                            R"("durationMs":200000,"positionMs":1000,"volumePercent":40,"source":"windows gsmtc"})"));
  EXPECT_EQ(sent[0]["state"]["lyrics"]["status"], "loading");
  EXPECT_EQ(locked().last_lyrics_request, "band||song|200") << "a lookup was started";
  EXPECT_TRUE(publish(s).value()) << "no artwork stored yet: still wanted";
  EXPECT_TRUE(drain(rx).empty());
  s.position_ms = 3'000;
  publish(s);
  sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"]["music"]["positionMs"], 3000);
  EXPECT_EQ(sent[0]["state"]["lyrics"]["status"], "loading") << "the same track keeps its lyrics";
}

TEST_F(PublishTest, TheArtworkLookupIsWantedUntilALargeCoverIsStored) {
  EXPECT_FALSE(publish(MediaSessionSnapshot{}).value()) << "nothing available";
  EXPECT_FALSE(publish(playing("Big", 120'000)).value());
  EXPECT_EQ(stored_music().artwork_asset_id, artwork_asset_id_of(std::vector<std::uint8_t>(120'000, 1)));
  EXPECT_FALSE(publish(playing("Big")).value()) << "the stored cover is large enough";
  EXPECT_TRUE(publish(playing("Small", 119'999)).value()) << "a new track";
  EXPECT_TRUE(publish(playing("Small", 119'999)).value()) << "the stored cover is small";
  // A new track without artwork drops the old cover's id.
  publish(playing("Bare"));
  EXPECT_EQ(stored_music().artwork_asset_id, std::nullopt);
}

TEST_F(PublishTest, CachedLyricsMakeTheTrackAvailableWithoutALookup) {
  std::filesystem::create_directories(dir.path() / "lyrics");
  std::ofstream(dir.path() / "lyrics" / "Band - Song.lrc") << "[00:01.00]one\n[00:02.00]two";
  publish(playing("Song"));
  const auto lyrics = stored_lyrics();
  EXPECT_EQ(lyrics.status, "available");
  EXPECT_EQ(lyrics.source, (dir.path() / "lyrics" / "Band - Song.lrc").string());
  EXPECT_EQ(lyrics.lines.size(), 2u);
  EXPECT_EQ(locked().last_lyrics_request, std::nullopt);
  // A track without a title: not found, no lookup.
  auto untitled = playing("x");
  untitled.title.reset();
  publish(untitled);
  EXPECT_EQ(stored_lyrics(), LyricsState::not_found());
  EXPECT_EQ(locked().last_lyrics_request, std::nullopt);
}

TEST_F(PublishTest, APoisonedStateLockIsTheError) {
  try {
    auto guard = app.state->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(publish(playing("Song")).error(), "state lock poisoned");
  EXPECT_TRUE(drain(rx).empty());
}

}  // namespace
}  // namespace korvanet::media
