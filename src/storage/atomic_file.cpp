#include "storage/atomic_file.hpp"

#include <system_error>

#include "common/random.hpp"
#include "storage/stale_files.hpp"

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

namespace {

// "<stem>.<36-character UUID>.tmp", as temporary_path_for names them.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuid = 36;
  if (name.size() < kUuid + kSuffix.size() + 1 || !name.ends_with(kSuffix)) return false;
  const std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
  const std::size_t dot = name.size() - kSuffix.size() - kUuid - 1;
  if (name[dot] != '.') return false;
  for (std::size_t i = 0; i < kUuid; ++i) {
    const char c = uuid[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::filesystem::path> remove_stale_temporary_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return removed;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec || it->is_symlink(entry_ec)) continue;
    if (!is_temporary_name(it->path().filename().string())) continue;
    if (std::filesystem::remove(it->path(), entry_ec) && !entry_ec) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace korvanet::security
