#include "deck/deck_icons.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "deck/store.hpp"
#include "imaging/image.hpp"
#include "support/pipe_guard.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::deck {
namespace {

// An opaque picture of one colour.
std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height, std::uint8_t channels = 4) {
  auto image = imaging::Image::blank(width, height, channels, 8);
  for (std::size_t i = 0; i < image.data.size(); ++i) {
    image.data[i] = (channels == 4 && i % 4 == 3) ? 255 : 90;
  }
  return imaging::encode_png(image).value();
}

// The opaque rectangle of a rendered icon: x, y, width, height.
std::array<std::uint32_t, 4> opaque_box(const std::vector<std::uint8_t>& png) {
  const auto image = imaging::decode_png(png).value();
  EXPECT_EQ(image.width, 512u);
  EXPECT_EQ(image.height, 512u);
  EXPECT_EQ(image.channels, 4u);
  std::uint32_t x0 = 512, y0 = 512, x1 = 0, y1 = 0;
  for (std::uint32_t y = 0; y < 512; ++y) {
    for (std::uint32_t x = 0; x < 512; ++x) {
      if (image.data[(std::size_t{y} * 512 + x) * 4 + 3] == 0) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

TEST(RenderDeckIcon, FitsAndCentresOnTheSquare) {
  struct Case {
    std::uint32_t width, height;
    std::array<std::uint32_t, 4> box;
  };
  const std::vector<Case> cases = {
      {100, 50, {0, 128, 512, 256}}, {300, 200, {0, 85, 512, 341}}, {4096, 1, {0, 255, 512, 1}},
      {512, 512, {0, 0, 512, 512}},  {20, 40, {128, 0, 256, 512}},
  };
  for (const auto& c : cases) {
    auto png = render_deck_icon(png_of(c.width, c.height));
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(opaque_box(*png), c.box) << c.width << "x" << c.height;
  }
  // Grey pictures without alpha come out opaque RGBA.
  EXPECT_EQ(opaque_box(render_deck_icon(png_of(10, 10, 1)).value()), (std::array<std::uint32_t, 4>{0, 0, 512, 512}));
}

TEST(RenderDeckIcon, RefusalsInOrder) {
  const auto error_of = [](std::span<const std::uint8_t> bytes) {
    auto r = render_deck_icon(bytes);
    return r ? std::string() : r.error();
  };
  EXPECT_EQ(error_of({}), "application icon is empty or too large");
  EXPECT_EQ(error_of(std::vector<std::uint8_t>(kMaxIconInputBytes + 1, 0)), "application icon is empty or too large");
  EXPECT_TRUE(error_of(std::vector<std::uint8_t>(kMaxIconInputBytes, 0))
                  .starts_with("application icon could not be decoded: "));
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
  EXPECT_TRUE(error_of(jpeg).starts_with("application icon could not be decoded: "));
  EXPECT_EQ(error_of(png_of(4097, 10)), "application icon dimensions are too large");
}

TEST(RenderDeckIcon, ACameraPhotoDecodesAndIsRefusedForItsSize) {
  // 8000 x 6000: 48 megapixels, one grey channel to keep the test's memory small.
  const auto photo = png_of(8000, 6000, 1);
  auto r = render_deck_icon(photo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "application icon dimensions are too large");
  // The folder scan decodes it with the same decoder and the same limits.
  ASSERT_TRUE(decode_icon_png(photo));
  testing::TempDir dir;
  std::filesystem::create_directories(dir / kDeckIconsFolderName);
  testing::write_text(dir / kDeckIconsFolderName / "app-icon-photo.png", std::string(photo.begin(), photo.end()));
  const auto icons = load_custom_deck_icons(dir / kDeckIconsFolderName);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].asset_id, "app-icon-photo.png");
}

TEST(LoadCustomDeckIcons, OnlyRegularFilesWithinTheBoundAreRead) {
  testing::TempDir dir;
  const auto folder = dir / kDeckIconsFolderName;
  std::filesystem::create_directories(folder);
  const auto icon = png_of(4, 4);
  testing::write_text(folder / "app-icon-plain.png", std::string(icon.begin(), icon.end()));
  ASSERT_EQ(::mkfifo((folder / "app-icon-pipe.png").c_str(), 0600), 0);
  const auto icons =
      testing::without_waiting_on(folder / "app-icon-pipe.png", [&] { return load_custom_deck_icons(folder); });
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].asset_id, "app-icon-plain.png");
}

TEST(DeckIconIds, RequestedIdsAreScreened) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"app-icon-custom-logo-0a1b2c.png", true},
      {"app-icon-logo.png", true},
      {"app-icon-.png", true},
      {"../app-icon-x.png", false},
      {"app-icon-a/b.png", false},
      {"app-icon-a\\b.png", false},
      {"app-icon-..png", false},
      {"logo.png", false},
      {"app-icon-x.PNG", false},
      {"app-icon-", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_acceptable_icon_id(id), ok) << id;
}

class StoreIcon : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv config_env{"KORVANET_CONFIG_DIR", dir.path().string()};
  server::CompanionState companion = server::build_companion_state({dir.path()}).value();
  std::filesystem::path icons = dir / kDeckIconsFolderName;
};

TEST_F(StoreIcon, StoredOnDiskAndInTheAssetStoreUnderItsId) {
  const auto picture = png_of(64, 32);
  const auto first = store_custom_deck_icon(companion.app, picture, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::regex_match(*first, std::regex("app-icon-[0-9a-f]{24}\\.png")));
  EXPECT_EQ(store_application_icon(companion.app, picture), *first);  // the same picture, the same id
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(icons), std::filesystem::directory_iterator()), 1);

  const auto file = testing::read_text(icons / *first);
  const auto png = render_deck_icon(picture).value();
  EXPECT_EQ(file, std::string(png.begin(), png.end()));
  EXPECT_EQ(content_icon_id(png), *first);
  auto stored = companion.app.state->with([&](server::ServerState& s) { return s.assets.at(*first); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content_type, "image/png");
  EXPECT_EQ(*stored->bytes, png);

  // A requested id is used when acceptable; otherwise the content names the icon, without an error.
  EXPECT_EQ(store_custom_deck_icon(companion.app, picture, "app-icon-custom-logo-0a1b2c.png").value(),
            "app-icon-custom-logo-0a1b2c.png");
  EXPECT_EQ(store_custom_deck_icon(companion.app, picture, "../app-icon-x.png").value(), *first);
  EXPECT_FALSE(std::filesystem::exists(dir / "app-icon-x.png"));
}

TEST_F(StoreIcon, FailuresLeaveTheAssetStoreAlone) {
  testing::write_text(dir / "file", "");
  testing::ScopedEnv blocked{"KORVANET_CONFIG_DIR", (dir / "file").string()};
  const auto r = store_custom_deck_icon(companion.app, png_of(8, 8), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not create deck icon directory: ")) << r.error();
  EXPECT_TRUE(companion.app.state->with([](server::ServerState& s) { return s.assets.empty(); }).value());
}

}  // namespace
}  // namespace korvanet::deck
