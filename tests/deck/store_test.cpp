#include "deck/store.hpp"

#include <cstdlib>
#include <thread>

#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "deck/deck_store.hpp"
#include "deck/validation.hpp"
#include "hub/companion_state.hpp"
#include "storage/atomic_file.hpp"
#include "support/temp_dir.hpp"
#include "support/write_gate.hpp"

namespace korvanet::deck {
namespace {

// What the deck's install puts into a fresh state.
server::ServerState loaded(const std::optional<std::filesystem::path>& dir) {
  server::ServerState state;
  load_deck_state(state, dir);
  return state;
}

using nlohmann::json;

std::vector<std::uint8_t> tiny_png() {
  const std::uint8_t pixel[4] = {10, 20, 30, 255};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 1;
  image.height = 1;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixel, 0, nullptr), 0);
  std::vector<std::uint8_t> bytes(size);
  EXPECT_NE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixel, 0, nullptr), 0);
  bytes.resize(size);
  return bytes;
}

// A PNG header claiming a 30000 x 30000 image (3.6 GB of pixels), with a few bytes of pixel data.
std::vector<std::uint8_t> huge_png_header() {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
    const auto be32 = [&](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    be32(static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  chunk("IHDR", {0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 8, 6, 0, 0, 0});
  std::vector<std::uint8_t> zeros(64, 0);
  std::vector<std::uint8_t> compressed(compressBound(zeros.size()));
  uLongf length = compressed.size();
  compress(compressed.data(), &length, zeros.data(), zeros.size());
  compressed.resize(length);
  chunk("IDAT", compressed);
  chunk("IEND", {});
  return out;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  testing::write_text(path, std::string(bytes.begin(), bytes.end()));
}

StoredDeckConfig two_profile_deck() {
  auto deck = default_deck_config();
  Profile second{
      "work", "Work", "p", {{"p", "P", 3, {{"w1", "W", "builtin:web", "#010203", {{{"type", "volume_up"}}}}}}}};
  deck.profiles.push_back(second);
  deck.active_profile_id = "work";
  return deck;
}

TEST(DefaultDeck, IsTheOneDescribed) {
  const auto deck = default_deck_config();
  EXPECT_EQ(deck.active_profile_id, "default");
  ASSERT_EQ(deck.profiles.size(), 1u);
  EXPECT_EQ(deck.profiles[0].name, "Daily Controls");
  const auto& page = deck.profiles[0].pages.at(0);
  EXPECT_EQ(page.id, "main");
  EXPECT_EQ(page.columns, 4);
  EXPECT_EQ(profiles_to_value(deck.profiles)[0]["pages"][0]["buttons"], json::parse(R"([
      {"id": "mute", "label": "Mute", "iconAssetId": "builtin:volume-mute", "color": "#334155", "actions": [{"type": "volume_mute"}]},
      {"id": "play", "label": "Play", "iconAssetId": "builtin:play", "color": "#0f766e", "actions": [{"type": "media_play_pause"}]},
      {"id": "browser", "label": "Browser", "iconAssetId": "builtin:web", "color": "#2563eb",
       "actions": [{"type": "open_url", "url": "https://www.example.com/"}]},
      {"id": "copy", "label": "Copy", "iconAssetId": "builtin:copy", "color": "#4b3b69",
       "actions": [{"type": "hotkey", "keys": ["primary", "c"]}]}])"));
  EXPECT_TRUE(validate_deck_config(deck.profiles, deck.active_profile_id));
}

TEST(LoadDeckState, WithoutAFileTheDefaultDeckIsLiveAndNothingIsWritten) {
  testing::TempDir dir;
  const auto state = loaded(dir.path());
  EXPECT_EQ(live_deck(state.snapshot).profiles, default_deck_config().profiles);
  EXPECT_EQ(live_deck(state.snapshot).active_profile_id, "default");
  EXPECT_EQ(server::serialize_state_snapshot(state.snapshot)["profiles"],
            profiles_to_value(default_deck_config().profiles));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  const auto without_dir = loaded(std::nullopt);
  EXPECT_EQ(live_deck(without_dir.snapshot).profiles, default_deck_config().profiles);
  EXPECT_TRUE(without_dir.assets.empty());
}

// The one file of `dir` whose name starts with `prefix`, or an empty path.
std::filesystem::path only_file_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
  }
  return found.size() == 1 ? found[0] : std::filesystem::path();
}

TEST(LoadDeckState, AnUnusableFileGivesTheDefaultDeckAndIsKeptAsideByteIdentical) {
  const std::string valid = write_deck_config_json("work", two_profile_deck().profiles);
  auto seventeen = two_profile_deck();
  seventeen.profiles[1].pages[0].buttons[0].actions.resize(17, json{{"type", "volume_up"}});
  const std::string cases[] = {
      valid.substr(0, valid.size() - 2),                                      // syntax error
      valid + "\n}",                                                          // text after the value
      valid + " x",                                                           //
      R"({"activeProfileId": "default", "profiles": []})",                    // fails validation
      write_deck_config_json("work", seventeen.profiles),                     // a button with 17 actions
      R"({"activeProfileId": "x", "activeProfileId": "y", "profiles": []})",  // duplicate member
      std::string("\xff\xfe{}", 4),                                           // not text
  };
  for (const auto& text : cases) {
    testing::TempDir dir;
    testing::write_text(dir / kDeckFileName, text);
    ::testing::internal::CaptureStderr();
    const auto state = loaded(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(live_deck(state.snapshot).profiles, default_deck_config().profiles) << text;
    EXPECT_EQ(live_deck(state.snapshot).active_profile_id, "default");
    // Set aside before anything could save over it, with a line that names the copy.
    EXPECT_FALSE(std::filesystem::exists(dir / kDeckFileName));
    const auto kept = only_file_starting(dir.path(), "deck-profiles.json.corrupt-");
    ASSERT_FALSE(kept.empty()) << text;
    EXPECT_EQ(testing::read_text(kept), text);
    EXPECT_TRUE(err.starts_with("[sablecrest] deck-profiles.json could not be read (")) << err;
    EXPECT_NE(err.find("; kept as " + kept.filename().string() + "\n"), std::string::npos) << err;
  }
}

TEST(LoadDeckState, AValidFileLoadsAndRoundTripsByteForByte) {
  testing::TempDir dir;
  const auto deck = two_profile_deck();
  ASSERT_TRUE(save_deck_profiles(dir.path(), deck.active_profile_id, deck.profiles));
  const std::string written = testing::read_text(dir / kDeckFileName);
  EXPECT_TRUE(written.starts_with("{\n  \"activeProfileId\": \"work\",\n  \"profiles\": [\n    {\n      \"id\""));
  EXPECT_TRUE(written.ends_with("\n}"));

  auto state = loaded(dir.path());
  EXPECT_EQ(live_deck(state.snapshot).profiles, deck.profiles);
  EXPECT_EQ(live_deck(state.snapshot).active_profile_id, "work");
  ASSERT_TRUE(
      save_deck_profiles(dir.path(), live_deck(state.snapshot).active_profile_id, live_deck(state.snapshot).profiles));
  EXPECT_EQ(testing::read_text(dir / kDeckFileName), written);

  // Trailing white space is accepted.
  testing::write_text(dir / kDeckFileName, written + "\n\t ");
  EXPECT_EQ(live_deck(loaded(dir.path()).snapshot).active_profile_id, "work");
}

TEST(LoadCustomDeckIcons, OnlyNamedRegularPngFilesOfAtMost8MiB) {
  testing::TempDir dir;
  const auto icons = dir / kDeckIconsFolderName;
  std::filesystem::create_directories(icons / "app-icon-folder.png");
  const auto png = tiny_png();
  write_bytes(icons / "app-icon-x.png", png);
  write_bytes(icons / "app-icon-x.PNG", png);
  write_bytes(icons / "other-x.png", png);
  write_bytes(icons / "app-icon-.png", png);
  testing::write_text(icons / "app-icon-text.png", "not an image");
  auto padded = png;
  padded.resize(kMaxIconFileBytes, 0);
  write_bytes(icons / "app-icon-limit.png", padded);
  padded.push_back(0);
  write_bytes(icons / "app-icon-over.png", padded);
  std::filesystem::create_symlink(icons / "app-icon-x.png", icons / "app-icon-link.png");
  write_bytes(icons / "app-icon-huge.png", huge_png_header());

  const auto state = loaded(dir.path());
  std::set<std::string> ids;
  for (const auto& [id, asset] : state.assets) {
    ids.insert(id);
    EXPECT_EQ(asset.content_type, "image/png");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"app-icon-x.png", "app-icon-.png", "app-icon-limit.png"}));
  EXPECT_EQ(*state.assets.at("app-icon-x.png").bytes, png);
}

TEST(InstallDeck, RemovesIconWritesCutShortAndMakesTheStoredDeckLive) {
  testing::TempDir dir;
  const auto icons = dir / kDeckIconsFolderName;
  std::filesystem::create_directories(icons);
  const auto stale = security::temporary_path_for(icons / "app-icon-x.png");
  testing::write_text(stale, "cut short");
  const auto deck = two_profile_deck();
  ASSERT_TRUE(save_deck_profiles(dir.path(), deck.active_profile_id, deck.profiles));
  auto built = server::build_companion_state({dir.path()});
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(install_deck(built->app, dir.path()));
  EXPECT_FALSE(std::filesystem::exists(stale));
  const auto snapshot = server::serialize_state_snapshot(built->app.state->lock_or_fatal()->snapshot);
  EXPECT_EQ(snapshot.at("activeProfileId"), "work");
  EXPECT_EQ(snapshot.at("profiles"), profiles_to_value(deck.profiles));
  // Installed once: a second install is refused, so two decks cannot race on one file.
  EXPECT_FALSE(install_deck(built->app, dir.path()));
}

TEST(SaveDeckProfiles, Failures) {
  const auto deck = default_deck_config();
  EXPECT_EQ(save_deck_profiles(std::nullopt, deck.active_profile_id, deck.profiles).error(),
            "configuration directory unavailable");
  testing::TempDir dir;
  testing::write_text(dir / "file", "x");
  EXPECT_EQ(save_deck_profiles(dir / "file" / "sub", deck.active_profile_id, deck.profiles).error(),
            "could not create configuration directory: Not a directory");
  std::filesystem::create_directories(dir / "nested" / kDeckFileName);
  testing::write_text(dir / "nested" / kDeckFileName / "keep", "x");
  const auto error = save_deck_profiles(dir / "nested", deck.active_profile_id, deck.profiles);
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().starts_with("failed to save deck configuration at " +
                                        (dir / "nested" / kDeckFileName).string() + ": "))
      << error.error();
  // Missing parent directories are created.
  EXPECT_TRUE(save_deck_profiles(dir / "a" / "b", deck.active_profile_id, deck.profiles));
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "b" / kDeckFileName));
}

class SaveDeckConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVANET_CONFIG_DIR", dir.path().c_str(), 1);
    auto built = server::build_companion_state({dir.path()});
    ASSERT_TRUE(built) << built.error();
    state.emplace(std::move(*built));
    ASSERT_TRUE(install_deck(state->app, dir.path()));
  }
  DeckState live() { return live_deck((*state->app.state->lock())->snapshot); }

  testing::TempDir dir;
  std::optional<server::CompanionState> state;
};

TEST_F(SaveDeckConfig, StoresMakesLiveAndBroadcasts) {
  auto receiver = state->app.device_broadcast.subscribe();
  const auto deck = two_profile_deck();
  ASSERT_TRUE(save_deck_config(state->app, deck.profiles, deck.active_profile_id));
  EXPECT_EQ(live().profiles, deck.profiles);
  EXPECT_EQ(live().active_profile_id, "work");
  EXPECT_EQ(testing::read_text(dir / kDeckFileName), write_deck_config_json("work", deck.profiles));
  auto message = receiver.try_recv();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(json::parse(message.value),
            (json{{"type", "state.patch"},
                  {"state", {{"profiles", profiles_to_value(deck.profiles)}, {"activeProfileId", "work"}}}}));
  EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST_F(SaveDeckConfig, AnInvalidDeckChangesNothing) {
  auto receiver = state->app.device_broadcast.subscribe();
  auto deck = two_profile_deck();
  deck.profiles[1].pages[0].columns = 9;
  EXPECT_EQ(save_deck_config(state->app, deck.profiles, deck.active_profile_id).error(),
            "Page columns or button count is outside the supported range");
  EXPECT_EQ(live().profiles, default_deck_config().profiles);
  EXPECT_FALSE(std::filesystem::exists(dir / kDeckFileName));
  EXPECT_FALSE(receiver.try_recv().has_value());
}

TEST_F(SaveDeckConfig, AFailedWriteKeepsThePreviousDeckLive) {
  const auto first = two_profile_deck();
  ASSERT_TRUE(save_deck_config(state->app, first.profiles, first.active_profile_id));
  const std::string stored = testing::read_text(dir / kDeckFileName);
  // The atomic rename cannot replace a directory.
  const auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / kDeckFileName / "keep");
  ::setenv("KORVANET_CONFIG_DIR", blocked.c_str(), 1);

  auto receiver = state->app.device_broadcast.subscribe();
  const auto second = default_deck_config();
  const auto result = save_deck_config(state->app, second.profiles, second.active_profile_id);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to save deck configuration at " + (blocked / kDeckFileName).string()))
      << result.error();
  EXPECT_EQ(live().profiles, first.profiles);
  EXPECT_EQ(live().active_profile_id, "work");
  EXPECT_FALSE(receiver.try_recv().has_value());
  EXPECT_EQ(testing::read_text(dir / kDeckFileName), stored);
}

TEST_F(SaveDeckConfig, TheStateLockIsFreeWhileTheDeckIsWritten) {
  testing::WriteGate gate;
  state->app.subsystems->find<DeckStore>()->writer =
      std::make_shared<server::StoreWriter>("deck store", [&](const std::string& text) { return gate.write(text); });
  auto receiver = state->app.device_broadcast.subscribe();
  const auto deck = two_profile_deck();
  Status saved;
  std::thread saver([&] { saved = save_deck_config(state->app, deck.profiles, deck.active_profile_id); });
  gate.wait_until_writing();
  EXPECT_EQ(live().profiles, default_deck_config().profiles);  // live until the new deck is stored
  gate.open();
  saver.join();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(gate.texts, std::vector<std::string>{write_deck_config_json("work", deck.profiles)});
  EXPECT_EQ(live().profiles, deck.profiles);
  EXPECT_TRUE(receiver.try_recv().has_value());
}

}  // namespace
}  // namespace korvanet::deck
