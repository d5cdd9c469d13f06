#include "media/music_state.hpp"

#include <gtest/gtest.h>

#include "hub/companion_state.hpp"

namespace korvanet::media {
namespace {

ArtworkImage image_of(std::size_t size, std::uint8_t fill = 7) {
  return {"image/png", std::make_shared<const std::vector<std::uint8_t>>(size, fill)};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ArtworkAssetId, KnownAnswers) {
  EXPECT_EQ(artwork_asset_id_of(bytes_of("abc")), "artwork-4aa3e4b34416e6c9");
  // The hash itself on the reference key-less inputs: length prefix included, so ids of
  // different lengths never collide by padding.
  EXPECT_NE(artwork_asset_id_of(bytes_of("")), artwork_asset_id_of(bytes_of(std::string_view("\0", 1))));
  EXPECT_EQ(artwork_asset_id_of(bytes_of("abc")).size(), 8u + 16u);
}

TEST(MusicState, JsonFormLeavesAbsentMembersOut) {
  EXPECT_EQ(music_state_to_value(MusicState{}).dump(),
            R"({"isAvailable":false,"isPlaying":false,"source":"os media"})");
  MusicState full{true, true, "T", "A", "L", "artwork-0000000000000001", 1000, 10, 42, "app"};
  EXPECT_EQ(music_state_to_value(full).dump(),
            R"({"isAvailable":true,"isPlaying":true,"title":"T","artist":"A","album":"L",)"
            R"("artworkAssetId":"artwork-0000000000000001","durationMs":1000,"positionMs":10,)"
            R"("volumePercent":42,"source":"app"})");
  EXPECT_EQ(music_state_from_value(nlohmann::json(music_state_to_value(full))), full);
  EXPECT_EQ(music_state_from_value(nlohmann::json::parse(R"({"isPlaying":"yes","volumePercent":300})")),
            (MusicState{false, false, {}, {}, {}, {}, {}, {}, {}, std::nullopt}));
}

class ChooseArtwork : public ::testing::Test {
 protected:
  server::ServerState state;
  ArtworkAssets assets;
  MusicState stored;
  MediaSessionSnapshot snapshot;
  void SetUp() override {
    stored.title = snapshot.title = "Song";
    stored.artist = snapshot.artist = "Band";
  }
};

TEST_F(ChooseArtwork, SameBytesGiveOneEntry) {
  snapshot.artwork = image_of(10);
  const auto id = choose_artwork_asset_id(stored, state, assets, snapshot);
  stored.artwork_asset_id = id;
  snapshot.artwork = image_of(10);
  EXPECT_EQ(choose_artwork_asset_id(stored, state, assets, snapshot), id);
  EXPECT_EQ(state.assets.size(), 1u);
  EXPECT_EQ(assets.stored_bytes(), 10u);
}

TEST_F(ChooseArtwork, SameTrackTakesOnlyALargerImage) {
  snapshot.artwork = image_of(30'000);
  stored.artwork_asset_id = choose_artwork_asset_id(stored, state, assets, snapshot);
  snapshot.artwork = image_of(500'000);
  const auto larger = choose_artwork_asset_id(stored, state, assets, snapshot);
  EXPECT_NE(larger, stored.artwork_asset_id);
  stored.artwork_asset_id = larger;
  snapshot.artwork = image_of(30'000, 9);
  EXPECT_EQ(choose_artwork_asset_id(stored, state, assets, snapshot), larger);
  snapshot.artwork.reset();
  EXPECT_EQ(choose_artwork_asset_id(stored, state, assets, snapshot), larger);
  stored.artwork_asset_id.reset();
  EXPECT_EQ(choose_artwork_asset_id(stored, state, assets, snapshot), std::nullopt);
  // A stored id whose entry is gone is replaced by the snapshot's image.
  stored.artwork_asset_id = "artwork-ffffffffffffffff";
  snapshot.artwork = image_of(5);
  EXPECT_EQ(choose_artwork_asset_id(stored, state, assets, snapshot), artwork_asset_id_of(*image_of(5).bytes));
}

TEST_F(ChooseArtwork, NewTrackTakesTheSnapshotsArtworkOrNone) {
  stored.artwork_asset_id = "artwork-0000000000000001";
  snapshot.title = "Other";
  EXPECT_EQ(choose_artwork_asset_id(stored, state, assets, snapshot), std::nullopt);
  snapshot.artwork = image_of(3);
  EXPECT_EQ(choose_artwork_asset_id(stored, state, assets, snapshot), artwork_asset_id_of(*image_of(3).bytes));
}

TEST(ArtworkAssets, TheByteBoundPutsTheOldestOut) {
  server::ServerState state;
  state.assets["app-icon-x.png"] = {"image/png", std::make_shared<const std::vector<std::uint8_t>>(1000)};
  ArtworkAssets assets(100);
  const auto a = assets.artwork_asset_id(state, image_of(40, 1));
  const auto b = assets.artwork_asset_id(state, image_of(40, 2));
  EXPECT_EQ(assets.stored_bytes(), 80u);
  const auto c = assets.artwork_asset_id(state, image_of(40, 3));
  EXPECT_FALSE(state.assets.contains(a));
  EXPECT_TRUE(state.assets.contains(b) && state.assets.contains(c));
  EXPECT_EQ(assets.stored_bytes(), 80u);
  // One cover beyond the bound stays alone; app icons are never touched.
  const auto big = assets.artwork_asset_id(state, image_of(500, 4));
  EXPECT_TRUE(state.assets.contains(big));
  EXPECT_FALSE(state.assets.contains(b) || state.assets.contains(c));
  EXPECT_TRUE(state.assets.contains("app-icon-x.png"));
  EXPECT_EQ(assets.stored_bytes(), 500u);
}

TEST(TrimUnicodeSpace, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Song  ", "Song"},
      {"\xE2\x80\x83Song\xC2\xA0\xE3\x80\x80", "Song"},  // em space, no-break space, ideographic space
      {" a  b ", "a  b"},
      {"\t\r\n", std::nullopt},
      {"", std::nullopt},
      {" caf\xC3 ", "caf\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimmed_or_none(in), out) << in;
}

}  // namespace
}  // namespace korvanet::media
