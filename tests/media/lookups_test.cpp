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

// Not available: no request, and the snapshot is still published.
TEST_F(LyricsResultTest, AnArtworkLookupOfAnUnavailableSnapshotOnlyPublishes) {
  locked().snapshot.music = nlohmann::json::object();
  boost::asio::co_spawn(runtime.io(), lookup_artwork(app, MediaSessionSnapshot{}), boost::asio::use_future).get();
  EXPECT_EQ(stored_music().source, "windows gsmtc");
}

}  // namespace
}  // namespace korvanet::media
