// The one way a stored file is read back: only a regular file (a link to one is followed) and only
// up to a size bound, whatever size the file claims, so that a pipe, a device or a runaway file in
// the configuration directory is a load error instead of a start that never ends or a read that
// exhausts memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

namespace korvanet::security {

// Larger than any stored form needs: five computer links, a deck with its pages, the registry.
inline constexpr std::uintmax_t kStoredFileLimit = 4u << 20;

enum class StoredFileError { not_regular_file = 1, too_large = 2 };
const std::error_category& stored_file_category();
inline std::error_code make_error_code(StoredFileError e) { return {static_cast<int>(e), stored_file_category()}; }

// The whole content, or the error: std::errc::no_such_file_or_directory when missing (as
// platform::read_regular_file), "not a regular file", "larger than 4 MiB", or the system's error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_stored_file(const std::filesystem::path& path);

}  // namespace korvanet::security

template <>
struct std::is_error_code_enum<korvanet::security::StoredFileError> : std::true_type {};
