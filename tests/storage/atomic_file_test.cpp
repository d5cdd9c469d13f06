#include "storage/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "platform/directories.hpp"
#include "storage/stale_files.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::security {
namespace {

using korvanet::testing::read_text;
using korvanet::testing::TempDir;
using korvanet::testing::write_text;

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicFile, TemporaryNameReplacesTheExtension) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto with_ext = temporary_path_for("/c/paired-devices.json").filename().string();
  const auto without = temporary_path_for("/c/desktop-id").filename().string();
  ASSERT_TRUE(with_ext.starts_with("paired-devices.") && with_ext.ends_with(".tmp")) << with_ext;
  EXPECT_TRUE(std::regex_match(with_ext.substr(15, 36), uuid));
  ASSERT_TRUE(without.starts_with("desktop-id.") && without.ends_with(".tmp")) << without;
  EXPECT_EQ(without.size(), std::string("desktop-id.").size() + 36 + 4);
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNothingBehind) {
  TempDir dir;
  write_text(dir / "deck.json", "old content that is longer");
  ASSERT_TRUE(write_file_atomically(dir / "deck.json", std::string_view("new")));
  EXPECT_EQ(read_text(dir / "deck.json"), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndRemovesTheTemporaryOne) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  write_text(dir / "paired-devices.json", "[]");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto result = write_file_atomically(dir / "paired-devices.json", std::string_view("[1]"));
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(read_text(dir / "paired-devices.json"), "[]");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  // A directory in the target's place cannot be replaced by a file: works for root too.
  TempDir dir;
  std::filesystem::create_directory(dir / "target.json");
  write_text(dir / "target.json" / "inside", "kept");
  auto result = write_file_atomically(dir / "target.json", std::string_view("new"));
  ASSERT_FALSE(result);
  EXPECT_EQ(read_text(dir / "target.json" / "inside"), "kept");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, SecretFilesAreOwnerOnly) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "key.der", std::string_view("k"), platform::FileAccess::secret));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "key.der").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, StaleTemporaryFilesAreRemovedAndNothingElse) {
  TempDir dir;
  const std::filesystem::path stale[] = {temporary_path_for(dir / "deck-profiles.json"),
                                         temporary_path_for(dir / "desktop-id"),
                                         temporary_path_for(dir / "paired-devices.json")};
  for (const auto& path : stale) write_text(path, "cut short");
  const char* kept[] = {"deck-profiles.json", "notes.tmp", "deck-profiles.0123.tmp",
                        "x.0123456789AB-0123-4567-89ab-0123456789ab.tmp",  // not as the writer names them
                        "paired-devices.json.corrupt-20250307T090405.017Z"};
  for (const char* name : kept) write_text(dir / name, "kept");
  std::filesystem::create_directory(temporary_path_for(dir / "folder"));  // only files go

  const auto removed = remove_stale_temporary_files(dir.path());
  EXPECT_EQ(removed.size(), 3u);
  for (const auto& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const char* name : kept) EXPECT_EQ(read_text(dir / name), "kept") << name;
  EXPECT_EQ(entries(dir.path()), std::size(kept) + 1);
  EXPECT_TRUE(remove_stale_temporary_files(dir / "missing").empty());
}

TEST(AtomicFile, PrivateDirectoriesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  auto made = platform::create_private_directories(dir / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made);
  for (const auto& path : {dir / "a", dir / "a" / "b"}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
  }
  EXPECT_TRUE(platform::create_private_directories(dir / "a" / "b"));  // already there
  write_text(dir / "file", "x");
  EXPECT_FALSE(platform::create_private_directories(dir / "file" / "c"));
}

}  // namespace
}  // namespace korvanet::security
