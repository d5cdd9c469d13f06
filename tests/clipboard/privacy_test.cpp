#include "clipboard/privacy.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace korvanet::clipboard {
namespace {

using korvanet::testing::read_text;
using korvanet::testing::TempDir;
using korvanet::testing::write_text;

std::vector<std::string> corrupt_copies(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("privacy.json.corrupt-")) names.push_back(name);
  }
  return names;
}

TEST(Privacy, StoredChoiceAndUnreadableFilesKeptAside) {
  struct Case {
    const char* content;  // nullptr: no file
    bool sharing;
    bool set_aside;
  };
  const Case cases[] = {
      {R"({"clipboardSharing": true})", true, false},
      {R"({"clipboardSharing":false,"other":1})", false, false},
      {R"({"clipboardSharing": "true"})", false, true},
      {R"({"clipboardSharing": 1})", false, true},
      {"{}", false, true},
      {"[true]", false, true},
      {"", false, true},
      {"{not json", false, true},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_text(dir / "privacy.json", c.content);
    EXPECT_EQ(read_clipboard_sharing_choice(dir.path()), c.sharing) << (c.content ? c.content : "<missing>");
    const auto copies = corrupt_copies(dir);
    ASSERT_EQ(copies.size(), c.set_aside ? 1u : 0u) << (c.content ? c.content : "<missing>");
    if (c.set_aside) {
      EXPECT_EQ(read_text(dir / copies[0]), c.content);
      EXPECT_FALSE(std::filesystem::exists(dir / "privacy.json"));
    }
  }
  EXPECT_FALSE(read_clipboard_sharing_choice(std::nullopt));
}

TEST(Privacy, TheChoiceIsStoredAndSurvivesARestart) {
  TempDir dir;
  const auto config = dir / "nested" / "config";
  ClipboardBridge bridge;
  EXPECT_EQ(set_clipboard_sharing_enabled(bridge, config, true).value(), true);
  EXPECT_EQ(read_text(config / "privacy.json"), R"({"clipboardSharing":true})");
  EXPECT_TRUE(clipboard_consent_enabled(bridge).value());
  EXPECT_TRUE(read_clipboard_sharing_choice(config));
  EXPECT_EQ(set_clipboard_sharing_enabled(bridge, config, false).value(), false);
  EXPECT_FALSE(read_clipboard_sharing_choice(config));
}

TEST(Privacy, TurningSharingOffTakesEffectEvenWhenSavingFails) {
  ClipboardBridge bridge;
  ASSERT_TRUE(set_clipboard_consent(bridge, true));
  EXPECT_EQ(set_clipboard_sharing_enabled(bridge, std::nullopt, false).error(), "configuration directory unavailable");
  EXPECT_FALSE(clipboard_consent_enabled(bridge).value());
  EXPECT_FALSE(set_clipboard_sharing_enabled(bridge, std::nullopt, true));
  EXPECT_FALSE(clipboard_consent_enabled(bridge).value());
  // A file in the way of the directory: the system's text.
  TempDir dir;
  write_text(dir / "file", "x");
  auto blocked = set_clipboard_sharing_enabled(bridge, dir / "file" / "config", true);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
  EXPECT_FALSE(clipboard_consent_enabled(bridge).value());
}

}  // namespace
}  // namespace korvanet::clipboard
