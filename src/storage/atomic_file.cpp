#include "storage/atomic_file.hpp"

#include <system_error>

#include "common/random.hpp"

namespace korvanet::security {

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension(new_uuid_v4() + ".tmp");
  return temp;
}

Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             platform::FileAccess access) {
  const auto temp = temporary_path_for(path);
  if (auto written = platform::write_new_file_durably(temp, bytes, access); !written) {
    return fail(written.error().message());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(ec.message());
  }
  platform::sync_directory(path.parent_path());
  return {};
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view text, platform::FileAccess access) {
  return write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), access);
}

}  // namespace korvanet::security
