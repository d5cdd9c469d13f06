#include "media/lookups.hpp"

#include <gtest/gtest.h>

#include "media/media_fixture.hpp"
#include "net/https/https_client.hpp"

namespace korvanet::media {
namespace {

TEST(UpscaleArtworkUrl, ReplacesEverySizeToken) {
  EXPECT_EQ(upscale_artwork_url("https://a/x/100x100bb.jpg"), "https://a/x/1200x1200bb.jpg");
  EXPECT_EQ(upscale_artwork_url("60x60bb/30x30bb/100x100bb"), "1200x1200bb/1200x1200bb/1200x1200bb");
  EXPECT_EQ(upscale_artwork_url("https://a/x/200x200.jpg"), "https://a/x/200x200.jpg");
}

TEST(ArtworkSearch, QueryAndAnswer) {
  EXPECT_EQ(artwork_search_query("Don't Stop Band"), "term=Don%27t+Stop+Band&entity=song&media=music&limit=5");
  EXPECT_EQ(artwork_urls_from_answer(R"({"resultCount":3,"results":[{"artworkUrl100":"a"},{"artworkUrl100":null},)"
                                     R"({"trackName":"x"},{"artworkUrl100":"b","artworkUrl60":"c"}]})"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(artwork_urls_from_answer(R"({"results":[]})"), std::vector<std::string>{});
  // Only the results the query asks for are looked at, however many the answer holds.
  EXPECT_EQ(artwork_urls_from_answer(R"({"results":[{"artworkUrl100":"1"},{},{"artworkUrl100":"3"},)"
                                     R"({"artworkUrl100":"4"},{"artworkUrl100":"5"},{"artworkUrl100":"6"},7]})"),
            (std::vector<std::string>{"1", "3", "4", "5"}));
  for (const char* bad :
       {R"({"resultCount":0})", R"({"results":{}})", R"({"results":[{"artworkUrl100":5}]})", "[]", "{"}) {
    EXPECT_EQ(artwork_urls_from_answer(bad), std::nullopt) << bad;
  }
}

TEST(DownloadedContentType, OnlyVisibleImageTypes) {
  EXPECT_EQ(downloaded_content_type("image/png"), "image/png");
  EXPECT_EQ(downloaded_content_type("image/jpeg; charset=x"), "image/jpeg; charset=x");
  EXPECT_EQ(downloaded_content_type("text/html"), "image/jpeg");
  EXPECT_EQ(downloaded_content_type("Image/png"), "image/jpeg");
  EXPECT_EQ(downloaded_content_type("image/p\xC3\xA9"), "image/jpeg");
  EXPECT_EQ(downloaded_content_type(""), "image/jpeg");
}

TEST(HttpsAddresses, HostSettingsAndUrls) {
  const auto plain = net::parse_host_setting("lrclib.net");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "lrclib.net");
  EXPECT_EQ(plain->port, "443");
  const auto v6 = net::parse_host_setting("[::1]:8443");
  ASSERT_TRUE(v6);
  EXPECT_EQ((v6->host + " " + v6->port), "::1 8443");
  for (const char* bad : {"", "host:", "host:0", "host:70000", "host:+1", "a/b", "[::1", "user@host"}) {
    EXPECT_FALSE(net::parse_host_setting(bad)) << bad;
  }
  const auto url = net::parse_https_url("https://is1.example:8443/a/b%20c.jpg?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host + " " + url->port + " " + url->target, "is1.example 8443 /a/b%20c.jpg?x=1");
  EXPECT_EQ(net::parse_https_url("HTTPS://h")->target, "/");
  for (const char* bad : {"http://h/x.jpg", "file:///etc/passwd", "https:///x", "https://u:p@h/x", "//h/x", "x"}) {
    EXPECT_FALSE(net::parse_https_url(bad)) << bad;
  }
}

class LyricsResultTest : public testing::MediaFixture {};

// A result is stored only while the stored track has the request's key.
TEST_F(LyricsResultTest, PublishesOnlyForTheCurrentTrack) {
  MusicState music;
  music.title = "Song";
  music.artist = "Band";
  music.duration_ms = 200'000;
  locked().snapshot.music = music_state_to_value(music);
  locked().snapshot.lyrics = lyrics_state_to_value(LyricsState::loading());
  const LyricsState found{"available", "LRCLIB", {{1000, {}, "one"}}};
  LyricsLookupRequest stale{200'000, "band||other|200", "Other", "Band", std::nullopt};
  ASSERT_TRUE(publish_lyrics_result(app, stale, found));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(stored_lyrics(), LyricsState::loading());

  const LyricsLookupRequest current{200'000, "band||song|200", "Song", "Band", std::nullopt};
  ASSERT_TRUE(publish_lyrics_result(app, current, found));
  auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], nlohmann::json({{"type", "state.patch"}, {"state", {{"lyrics", lyrics_state_to_value(found)}}}}));
  ASSERT_TRUE(publish_lyrics_result(app, current, found));
  EXPECT_TRUE(drain(rx).empty()) << "an equal result sends nothing";
}

// Nothing listens on the lookup port: the lookup ends in the not-found state, which is published.
TEST_F(LyricsResultTest, AFailedLookupPublishesNotFound) {
  MusicState music;
  music.title = "Song";
  locked().snapshot.music = music_state_to_value(music);
  locked().snapshot.lyrics = lyrics_state_to_value(LyricsState::loading());
  boost::asio::co_spawn(runtime.io(), lookup_lyrics(app, {std::nullopt, "||song|0", "Song", {}, {}}),
                        boost::asio::use_future)
      .get();
  EXPECT_EQ(stored_lyrics(), LyricsState::not_found());
  EXPECT_EQ(drain(rx).size(), 1u);
}

// One lookup per track at a time; after a lookup that left its track without a large cover, the
// track waits 15 s, then 30 s, doubling up to 5 minutes; a lookup that found one clears the wait.
TEST(ArtworkLookupGate, OneLookupPerTrackAndAGrowingPauseAfterAFailure) {
  enum Step { start, fail, succeed };
  struct Case {
    Step step;
    std::string track;
    long at;  // seconds
    bool started = false;
  };
  const std::vector<Case> cases = {
      {start, "A", 0, true},   {start, "A", 1, false},   {start, "B", 1, true},    {fail, "A", 5},
      {start, "A", 19, false}, {start, "A", 20, true},   {fail, "A", 20},          {start, "A", 49, false},
      {start, "A", 50, true},  {fail, "A", 50},          {start, "A", 109, false}, {start, "A", 110, true},
      {succeed, "A", 110},     {start, "A", 110, true},  {fail, "B", 110},         {start, "B", 124, false},
      {start, "B", 125, true}, {fail, "B", 125},         {fail, "B", 125},         {fail, "B", 125},
      {fail, "B", 125},        {fail, "B", 125},         {start, "B", 424, false}, {start, "B", 425, true},
      {fail, "B", 425},        {start, "B", 724, false}, {start, "B", 725, true},
  };
  ArtworkLookupGate gate;
  const ArtworkLookupGate::Time origin{};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto now = origin + std::chrono::seconds(c.at);
    if (c.step == start) {
      EXPECT_EQ(gate.try_start(c.track, now), c.started) << "step " << i;
    } else {
      gate.finish(c.track, c.step == fail, now);
    }
  }
}

class ArtworkResultTest : public testing::MediaFixture {
 protected:
  ArtworkImage image(std::size_t bytes) {
    return {"image/png", std::make_shared<const std::vector<std::uint8_t>>(bytes, static_cast<std::uint8_t>(bytes))};
  }
  // The stored track: playing at 4516 ms, with a 9000-byte cover.
  MusicState stored_track() {
    const std::string id = services->artwork.artwork_asset_id(locked(), image(9000));
    return {true, true, "Song", "Band", {}, id, 200'000, 4516, 40, "app"};
  }
  // The snapshot a lookup started with, seconds earlier: paused at 348 ms, no cover.
  MediaSessionSnapshot started_with(std::string title) {
    MediaSessionSnapshot s;
    s.is_available = true;
    s.title = std::move(title);
    s.artist = "Band";
    s.duration_ms = 200'000;
    s.position_ms = 348;
    return s;
  }
};

// The lookup's end applies only its cover, and only to the track it was for: the older snapshot's
// position and playing flag never come back.
TEST_F(ArtworkResultTest, OnlyALargerCoverForTheSameTrackIsStored) {
  struct Case {
    std::string name, title;
    std::optional<std::size_t> downloaded;
    bool current, new_cover;
  };
  const std::vector<Case> cases = {
      {"no cover found", "Song", std::nullopt, true, false},
      {"a larger cover", "Song", 20'000, true, true},
      {"a cover as large as the stored one", "Song", 9000, true, false},
      {"the track changed", "Other", 20'000, false, false},
  };
  for (const auto& c : cases) {
    const MusicState stored = stored_track();
    locked().snapshot.music = music_state_to_value(stored);
    const std::size_t assets = locked().assets.size();
    std::optional<ArtworkImage> downloaded;
    if (c.downloaded) downloaded = image(*c.downloaded);
    EXPECT_EQ(publish_artwork_result(app, started_with(c.title), downloaded), c.current) << c.name;
    MusicState expected = stored;
    if (c.new_cover) expected.artwork_asset_id = artwork_asset_id_of(*downloaded->bytes);
    EXPECT_EQ(stored_music(), expected) << c.name;
    EXPECT_EQ(locked().assets.size(), assets + (c.new_cover ? 1 : 0)) << c.name;
    const auto sent = drain(rx);
    if (c.new_cover) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0],
                nlohmann::json({{"type", "state.patch"}, {"state", {{"music", music_state_to_value(expected)}}}}))
          << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
  }
}

// Nothing answers the search: the stored state stays as the later ticks left it, and the lookup
// asks to back off only while its track still plays.
TEST_F(ArtworkResultTest, AFailedLookupLeavesTheStateAlone) {
  const MusicState stored = stored_track();
  locked().snapshot.music = music_state_to_value(stored);
  for (const auto& [title, back_off] : {std::pair{"Song", true}, std::pair{"Other", false}}) {
    const bool answer =
        boost::asio::co_spawn(runtime.io(), lookup_artwork(app, started_with(title)), boost::asio::use_future).get();
    EXPECT_EQ(answer, back_off) << title;
    EXPECT_EQ(stored_music(), stored) << title;
    EXPECT_TRUE(drain(rx).empty()) << title;
  }
}

}  // namespace
}  // namespace korvanet::media
