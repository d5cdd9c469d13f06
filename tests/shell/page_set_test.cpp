// The embedded page set against the page build it was made from, its exact lookup, and the
// lookup's allocations (this program counts them: support/counting_allocator.cpp).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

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
