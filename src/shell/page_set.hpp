// The desktop page's files, compiled into the program Brotli-compressed (the build generates the
// table from the page build). A path is found by exact, case-sensitive comparison without any
// allocation; the file is decompressed anew on every read and nothing is cached.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanet::shell {

struct PageFile {
  std::string_view path;  // begins with "/"
  std::string_view content_type;
  std::span<const unsigned char> stored;  // Brotli
  std::size_t size = 0;                   // after decompression
};

class PageSet {
 public:
  // `files` sorted by path (byte order).
  explicit constexpr PageSet(std::span<const PageFile> files) : files_(files) {}

  std::span<const PageFile> files() const { return files_; }
  // The entry of exactly `path`, or null.
  const PageFile* find(std::string_view path) const noexcept;
  // The decompressed bytes of exactly `path`; none when there is no such file or it does not
  // decompress to its recorded size.
  std::optional<std::string> read(std::string_view path) const;

 private:
  std::span<const PageFile> files_;
};

// The bytes of one stored file, or none when they are not a whole Brotli stream of `size` bytes.
std::optional<std::string> decompress_page(const PageFile& file);

// The desktop page of this build.
const PageSet& embedded_pages();

}  // namespace korvanet::shell
