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
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (ec) return std::unexpected(ec);
  // Looked at before the open: opening a pipe waits for a writer, and a device has no end.
  if (status.type() != std::filesystem::file_type::regular) {
    return std::unexpected(make_error_code(StoredFileError::not_regular_file));
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  if (size > kStoredFileLimit) return std::unexpected(make_error_code(StoredFileError::too_large));
  auto bytes = platform::read_whole_file(path);
  if (bytes && bytes->size() > kStoredFileLimit) return std::unexpected(make_error_code(StoredFileError::too_large));
  return bytes;
}

}  // namespace korvanet::security
