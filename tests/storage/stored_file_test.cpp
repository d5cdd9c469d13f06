#include "storage/stored_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/pipe_guard.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::security {
namespace {

using korvanet::testing::TempDir;
using korvanet::testing::without_waiting_on;
using korvanet::testing::write_text;

TEST(StoredFile, OnlyARegularFileWithinTheBoundIsRead) {
  TempDir dir;
  write_text(dir / "plain.json", "[1]");
  std::filesystem::create_symlink(dir / "plain.json", dir / "linked.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
  // A regular file whose size reads 0 and whose content runs on far beyond the bound.
  std::filesystem::create_symlink("/proc/self/pagemap", dir / "pagemap.json");
  std::filesystem::create_directory(dir / "folder.json");
  // Sparse: the size is what counts, the disk holds nothing.
  std::ofstream(dir / "big.json").close();
  std::filesystem::resize_file(dir / "big.json", kStoredFileLimit + 1);
  write_text(dir / "edge.json", std::string(kStoredFileLimit, ' '));

  const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const struct {
    const char* name;
    std::optional<std::size_t> size;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {"plain.json", 3, ""},
      {"linked.json", 3, ""},
      {"edge.json", kStoredFileLimit, ""},
      {"absent.json", std::nullopt, missing},
      {"fifo.json", std::nullopt, "not a regular file"},
      {"zero.json", std::nullopt, "not a regular file"},
      {"folder.json", std::nullopt, "not a regular file"},
      {"big.json", std::nullopt, "larger than 4 MiB"},
      {"pagemap.json", std::nullopt, "larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    const auto read = without_waiting_on(dir / "fifo.json", [&] { return read_stored_file(dir / c.name); });
    if (c.size) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
      EXPECT_EQ(read->size(), *c.size) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(read_stored_file(dir / "absent.json").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace korvanet::security
