// The embedded page set against the page build it was made from, its exact lookup, and the
// lookup's allocations (this program counts them: support/counting_allocator.cpp).
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app_config.hpp"
#include "shell/page_set.hpp"
#include "support/counting_allocator.hpp"

namespace korvanet::shell {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageSetTest, EveryFileDecompressesToThePageBuildsBytes) {
  const fs::path build = KORVANET_PAGE_BUILD_DIR;
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(build)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "/" + entry.path().lexically_relative(build).generic_string();
    built.insert(path);
    SCOPED_TRACE(path);
    const auto bytes = embedded_pages().read(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == file_bytes(entry.path()));
  }
  std::set<std::string> embedded;
  for (const auto& file : embedded_pages().files()) embedded.insert(std::string(file.path));
  EXPECT_EQ(embedded, built);
  EXPECT_TRUE(embedded.contains("/index.html"));
}

// A PNG's width, height and colour type from its header; none for anything else.
std::optional<std::array<unsigned, 3>> png_header(std::string_view bytes) {
  if (bytes.size() < 26 || !bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.substr(12, 4) != "IHDR")
    return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::array<unsigned, 3>{be32(16), be32(20), static_cast<unsigned char>(bytes[25])};
}

TEST(PageSetTest, TheFilesOfThePage) {
  std::vector<std::string> paths;
  for (const auto& file : embedded_pages().files()) paths.emplace_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/app.css", "/app.js", "/fonts/Inter-Bold.otf", "/fonts/Inter-Medium.otf",
                                             "/fonts/Inter-Regular.otf", "/fonts/Inter-SemiBold.otf", "/index.html",
                                             "/korvanet-logo-clean.png", "/korvanet-logo.png",
                                             "/licenses/Inter-OFL.txt", "/version.js"}));

  const auto index = embedded_pages().read("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<title>Korvanet Desktop</title>"), std::string::npos);
  EXPECT_EQ(build_app_context(embedded_pages(), false).window.title, "Korvanet");

  const auto licence = embedded_pages().read("/licenses/Inter-OFL.txt");
  ASSERT_TRUE(licence.has_value());
  EXPECT_EQ(licence->substr(0, licence->find('\n')),
            "Copyright 2016-2022 The Inter Project Authors <rasmus@notion.se>");
  EXPECT_NE(licence->find("\nSIL OPEN FONT LICENSE Version 1.1 - 26 February 2007\n"), std::string::npos);
  EXPECT_NE(licence->find("\nPREAMBLE\n"), std::string::npos);
  EXPECT_TRUE(licence->ends_with("FROM OTHER DEALINGS IN THE FONT SOFTWARE.\n"));
  EXPECT_EQ(embedded_pages().find("/licenses/Inter-OFL.txt")->content_type, "text/plain; charset=utf-8");

  // 6: RGBA.
  const std::pair<const char*, std::array<unsigned, 3>> logos[] = {{"/korvanet-logo.png", {256, 256, 6}},
                                                                   {"/korvanet-logo-clean.png", {1254, 1254, 6}}};
  for (const auto& [path, header] : logos) {
    SCOPED_TRACE(path);
    const auto bytes = embedded_pages().read(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(png_header(*bytes), header);
    EXPECT_EQ(embedded_pages().find(path)->content_type, "image/png");
  }

  // The version module asks the shell; the page's script imports it by its own name.
  const auto version = embedded_pages().read("/version.js");
  ASSERT_TRUE(version.has_value());
  EXPECT_NE(version->find("\"app_version\""), std::string::npos) << *version;
  EXPECT_NE(embedded_pages().read("/app.js")->find("\"/version.js\""), std::string::npos);
}

TEST(AppIconTest, DefaultWindowIconAndBundleIcons) {
  const auto rgba = app_icon_rgba_32();
  ASSERT_EQ(rgba.size(), 4096u);
  const auto alpha = [&](int x, int y) { return rgba[4 * (y * kWindowIconSize + x) + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);     // the rounded corner
  EXPECT_EQ(alpha(16, 4), 255);  // the square
  // The square's colours at its top left, not the white of the mark.
  const auto* top_left = &rgba[4 * (6 * kWindowIconSize + 6)];
  EXPECT_LT(top_left[1], 200);
  EXPECT_GT(top_left[2], 150);
  const auto config = build_app_context(embedded_pages(), false);
  EXPECT_EQ(config.window.icon_size, 32);
  EXPECT_EQ(config.window.icon_rgba.data(), rgba.data());

  const fs::path icons = KORVANET_ICON_DIR;
  EXPECT_EQ(png_header(file_bytes(icons / "icon.png")), (std::array<unsigned, 3>{512, 512, 6}));
  const std::string ico = file_bytes(icons / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  ASSERT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
  const std::size_t count = static_cast<unsigned char>(ico[4]);
  ASSERT_GE(ico.size(), 6 + 16 * count);
  std::vector<unsigned> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view entry = std::string_view(ico).substr(6 + 16 * i, 16);
    const unsigned size = static_cast<unsigned char>(entry[0]) ? static_cast<unsigned char>(entry[0]) : 256;
    std::uint32_t length = 0, offset = 0;
    for (int b = 3; b >= 0; --b) {
      length = (length << 8) | static_cast<unsigned char>(entry[8 + b]);
      offset = (offset << 8) | static_cast<unsigned char>(entry[12 + b]);
    }
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    EXPECT_EQ(png_header(std::string_view(ico).substr(offset, length)), (std::array<unsigned, 3>{size, size, 6}));
    sizes.push_back(size);
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(PageSetTest, PathsAreSortedAndStoredCompressed) {
  const auto files = embedded_pages().files();
  EXPECT_TRUE(
      std::is_sorted(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.path < b.path; }));
  EXPECT_TRUE(std::adjacent_find(files.begin(), files.end(),
                                 [](const PageFile& a, const PageFile& b) { return a.path == b.path; }) == files.end());
  for (const auto& file : files) {
    EXPECT_TRUE(file.path.starts_with("/")) << file.path;
    // A Brotli stream, not the bytes themselves (a non-empty file never stores as itself).
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(file.stored.data()), file.stored.size()),
              *decompress_page(file))
        << file.path;
  }
}

TEST(PageSetTest, OnlyTheExactPathIsFound) {
  ASSERT_NE(embedded_pages().find("/index.html"), nullptr);
  for (const char* path : {"index.html", "/Index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/index.htm",
                           "/index.html ", " /index.html", "/./index.html", "/index.html?x=1", "/index.html#top",
                           "/%69ndex.html", "/App.js", "app.js", "/fonts", "/fonts/", "/", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(embedded_pages().find(path), nullptr);
    EXPECT_FALSE(embedded_pages().read(path).has_value());
  }
  EXPECT_FALSE(embedded_pages().read(std::string_view("/index.html\0", 12)).has_value());
}

TEST(PageSetTest, LookupAllocatesNothing) {
  std::vector<std::string_view> paths;
  for (const auto& file : embedded_pages().files()) paths.push_back(file.path);
  paths.insert(paths.end(), {"index.html", "/Index.html", "/zzz", "", "/"});
  testing::reset_counted_allocations();
  testing::count_allocations_on_this_thread(true);
  std::size_t found = 0;
  for (int round = 0; round < 100; ++round) {
    for (auto path : paths) found += embedded_pages().find(path) != nullptr;
  }
  testing::count_allocations_on_this_thread(false);
  EXPECT_EQ(testing::counted_allocations(), 0u);
  EXPECT_EQ(found, 100 * embedded_pages().files().size());
}

TEST(PageSetTest, BrokenStoredBytesYieldNothing) {
  const PageFile& index = *embedded_pages().find("/index.html");
  const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  const auto cut = index.stored.first(index.stored.size() / 2);
  const PageFile cases[] = {
      {"/a", "text/plain", garbage, 5},
      {"/b", "text/plain", cut, index.size},
      {"/c", "text/plain", index.stored, index.size + 1},  // shorter than recorded
      {"/d", "text/plain", index.stored, index.size - 1},  // longer than recorded
  };
  for (const auto& file : cases) EXPECT_FALSE(decompress_page(file).has_value()) << file.path;
  const PageSet pages{cases};
  EXPECT_FALSE(pages.read("/a").has_value());
  EXPECT_EQ(pages.find("/e"), nullptr);
}

TEST(AppConfigTest, TheFixedConfiguration) {
  const auto config = build_app_context(embedded_pages(), false);
  EXPECT_EQ(config.identifier, "app.sablecrest.desktop");
  EXPECT_EQ(config.product_name, "Korvanet");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Korvanet");
  EXPECT_EQ(config.window.start_path, "/index.html");
  EXPECT_EQ((std::array{config.window.width, config.window.height, config.window.min_width, config.window.min_height}),
            (std::array{1180, 820, 900, 640}));
  EXPECT_EQ(config.content_security_policy.size(), 256u);
  EXPECT_TRUE(config.content_security_policy.starts_with("default-src 'self'; script-src 'self'; "));
  EXPECT_EQ(config.scheme + "://" + config.host, "app://localhost");
  EXPECT_EQ(config.message_handler, "invoke");
  EXPECT_FALSE(config.automation);
  EXPECT_TRUE(build_app_context(embedded_pages(), true).automation);

  const auto index = config.pages("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(index->bytes == *embedded_pages().read("/index.html"));
  EXPECT_EQ(config.pages("/app.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_FALSE(config.pages("index.html").has_value());
}

}  // namespace
}  // namespace korvanet::shell
