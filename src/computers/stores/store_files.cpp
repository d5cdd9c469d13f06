#include "computers/stores/store_files.hpp"

#include <system_error>

#include "common/kept_aside.hpp"
#include "platform/directories.hpp"
#include "storage/atomic_file.hpp"
#include "storage/stored_file.hpp"

namespace korvanet::computers {

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  auto bytes = security::read_stored_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail(bytes.error().message());
  }
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

Status write_store_file(const std::optional<std::filesystem::path>& path, std::string_view invalid_path_text,
                        std::string_view what, std::string_view text, platform::FileAccess access) {
  if (!path) return fail("configuration directory unavailable");
  if (!path->has_parent_path()) return fail(std::string(invalid_path_text));
  const auto failed = [&](const std::string& system_text) {
    return fail("failed to save " + std::string(what) + " at " + path->string() + ": " + system_text);
  };
  if (auto made = platform::create_private_directories(path->parent_path()); !made) {
    return failed(made.error().message());
  }
  if (auto written = security::write_file_atomically(*path, text, access); !written) return failed(written.error());
  return {};
}

Status without_load_error(Guarded<std::optional<std::string>>& load_error) {
  auto error = load_error.lock();
  if (!error) return fail(std::move(error.error()));
  if (**error) return fail(***error);
  return {};
}

Status keep_unreadable_store_file(const std::optional<std::filesystem::path>& path, std::string_view reason) {
  if (!path) return {};
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(*path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  if (set_aside_unreadable_file(*path, reason)) return {};
  return fail(path->filename().string() + " could not be kept aside");
}

}  // namespace korvanet::computers
