// Directories the process keeps its own files in.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace korvanet::platform {

// Creates `path` and its missing ancestors; each directory it creates is readable, writable and
// searchable by the owner only (0700), whatever the umask, so no other local user can swap the
// files inside. Existing ones are left as they are.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& path);

}  // namespace korvanet::platform
