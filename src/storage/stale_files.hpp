// What the atomic file writer leaves behind when the process ends in the middle of a write.
#pragma once

#include <filesystem>
#include <vector>

namespace korvanet::security {

// Removes the temporary files of writes in `dir` that the end of the process cut short (regular
// files named as temporary_path_for names them); called at start, before anything writes there.
// The paths of those removed.
std::vector<std::filesystem::path> remove_stale_temporary_files(const std::filesystem::path& dir);

}  // namespace korvanet::security
