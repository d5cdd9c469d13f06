#include "storage/stored_file.hpp"

#include <string>

#include "platform/files.hpp"

namespace korvanet::security {

namespace {

class StoredFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "stored file"; }
  std::string message(int value) const override {
    switch (static_cast<StoredFileError>(value)) {
      case StoredFileError::not_regular_file:
        return "not a regular file";
      case StoredFileError::too_large:
        return "larger than " + std::to_string(kStoredFileLimit >> 20) + " MiB";
    }
    return "stored file error";
  }
};

}  // namespace

const std::error_category& stored_file_category() {
  static const StoredFileCategory category;
  return category;
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_stored_file(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kStoredFileLimit);
  if (bytes) return bytes;
  if (bytes.error() == platform::FileReadError::not_regular_file) {
    return std::unexpected(make_error_code(StoredFileError::not_regular_file));
  }
  if (bytes.error() == platform::FileReadError::too_large) {
    return std::unexpected(make_error_code(StoredFileError::too_large));
  }
  // A path through a file that is no folder names nothing, as a missing file does.
  if (bytes.error() == std::errc::not_a_directory) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return bytes;
}

}  // namespace korvanet::security
