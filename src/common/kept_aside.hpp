// Stored files that cannot be read are never overwritten: they are kept beside the new one.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvanet {

// Renames an unreadable stored file to "<name>.corrupt-<UTC time>" and says so on standard error;
// the new path, or none when nothing could be moved.
std::optional<std::filesystem::path> set_aside_unreadable_file(const std::filesystem::path& path,
                                                               std::string_view reason);

}  // namespace korvanet
