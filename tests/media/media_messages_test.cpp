#include "media/media_messages.hpp"

#include <condition_variable>

#include <gtest/gtest.h>

#include "media/media_fixture.hpp"
#include "support/emulation.hpp"

namespace korvanet::media {
namespace {

using nlohmann::json;

TEST(BlackberryMediaState, PicksTheLinesAtThePosition) {
  const LyricsState lyrics{"available", "LRCLIB", {{0, 999, "first"}, {1000, 1999, "second"}, {2000, {}, "third"}}};
  struct Case {
    std::optional<std::uint64_t> position;
    LyricsState lyrics;
    json line, next;
  };
  const LyricsState late{"available", {}, {{500, {}, "a"}, {900, {}, "b"}}};
  const LyricsState same_start{"available", {}, {{100, {}, "a"}, {100, {}, "b"}, {300, {}, "c"}}};
  const std::vector<Case> cases = {
      {0, lyrics, "first", "second"},
      {std::nullopt, lyrics, "first", "second"},
      {1500, lyrics, "second", "third"},
      {99'000, lyrics, "third", nullptr},
      {100, late, nullptr, "a"},
      {200, same_start, "b", "c"},
      {100, LyricsState::not_found(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    MusicState music;
    music.position_ms = c.position;
    const json answer = blackberry_media_state_message(music, c.lyrics, "tok");
    EXPECT_EQ(answer["lyrics"], c.line) << c.position.value_or(0);
    EXPECT_EQ(answer["nextLyric"], c.next) << c.position.value_or(0);
  }
  MusicState idle;
  idle.volume_percent = 25;
  EXPECT_EQ(blackberry_media_state_message(idle, LyricsState::not_found(), "tok"),
            json({{"type", "blackberry.media.state"},
                  {"targetToken", "tok"},
                  {"isPlaying", false},
                  {"title", nullptr},
                  {"artist", nullptr},
                  {"album", nullptr},
                  {"artworkAssetId", nullptr},
                  {"volumePercent", 25},
                  {"lyrics", nullptr},
                  {"nextLyric", nullptr}}));
}

class MediaMessagesTest : public testing::MediaFixture {};

TEST_F(MediaMessagesTest, BlackberryAnswerGoesToTheSenderWithTheStoredState) {
  locked().snapshot.music = music_state_to_value({true, true, "Song", {}, {}, {}, {}, 1500, 60, "app"});
  locked().snapshot.lyrics = lyrics_state_to_value({"available", "LRCLIB", {{1000, 1999, "one"}, {2000, {}, "two"}}});
  const auto sent = dispatch({{"type", "blackberry.media.get"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["targetToken"], "phone");
  EXPECT_EQ(sent[0]["title"], "Song");
  EXPECT_EQ(sent[0]["lyrics"], "one");
  EXPECT_EQ(sent[0]["nextLyric"], "two");
}

// The emulated desktop has no media session: transport commands are not sent, and the devices
// get the stored state back unchanged instead of a placeholder that never happened.
TEST_F(MediaMessagesTest, ACommandNotSentShowsTheStoredStateUnchanged) {
  const MusicState stored{true, false, "Song", "Band", {}, {}, {}, {}, {}, "app"};
  locked().snapshot.music = music_state_to_value(stored);
  for (const json& message : {json{{"type", "media.control"}, {"command", "next"}},
                              json{{"type", "media.control"}, {"command", "play_pause"}},
                              json{{"type", "media.control"}, {"command", 5}}, json{{"type", "media.control"}}}) {
    const auto sent = dispatch(message);
    ASSERT_EQ(sent.size(), 1u) << message;
    EXPECT_EQ(sent[0], json({{"type", "state.patch"}, {"state", {{"music", music_state_to_value(stored)}}}}))
        << message;
  }
  EXPECT_EQ(stored_music(), stored);
}

// A volume key is sent (the emulated keyboard takes it): the session is read again and the change
// published; with no session that is the unavailable snapshot.
TEST_F(MediaMessagesTest, ASentCommandPublishesAFreshSnapshot) {
  korvanet::testing::Emulation::get().take_journal();
  const auto sent = dispatch({{"type", "media.control"}, {"command", "volume_up"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"]["music"],
            json::parse(R"({"isAvailable":false,"isPlaying":false,"source":"windows gsmtc"})"));
  const auto journal = korvanet::testing::Emulation::get().take_journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["virtualKey"], 175);
  EXPECT_TRUE(dispatch({{"type", "media.control"}, {"command", "mute"}}).empty()) << "nothing changed";
}

TEST(RemoteMediaCommands, RunsInOrderRefusesUnknownNamesAndBoundsItsQueue) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran;
  RemoteMediaCommands remote([&](const std::string& command) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
    ran.push_back(command);
    return command != "mute";
  });
  EXPECT_EQ(remote.submit("Next").error(), "Unsupported computer media command");
  EXPECT_EQ(remote.submit("").error(), "Unsupported computer media command");
  // The first is taken by the blocked worker (or still queued); beyond 64 waiting it is busy.
  std::size_t accepted = 0;
  Status last;
  for (int i = 0; i < 70; ++i) {
    last = remote.submit(i == 0 ? "mute" : "next");
    if (last) ++accepted;
  }
  EXPECT_EQ(last.error(), "Computer media queue is busy");
  EXPECT_GE(accepted, kRemoteMediaQueueCapacity);
  EXPECT_LE(accepted, kRemoteMediaQueueCapacity + 1);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  remote.stop();
  remote.join();
  ASSERT_EQ(ran.size(), accepted) << "a failed command does not stop the ones after it";
  EXPECT_EQ(ran.front(), "mute");
  EXPECT_EQ(ran.back(), "next");
}

}  // namespace
}  // namespace korvanet::media
