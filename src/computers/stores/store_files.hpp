// What the two computer-link stores share about their files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "platform/files.hpp"

namespace korvanet::computers {

// The whole file, none when it does not exist, or the system's error text.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// Creates the directory (owner-only where it creates one) and replaces the file atomically.
// Errors: "configuration directory unavailable", `invalid_path_text`, or "failed to save <what> at
// <path>: " and the system's text.
Status write_store_file(const std::optional<std::filesystem::path>& path, std::string_view invalid_path_text,
                        std::string_view what, std::string_view text, platform::FileAccess access);

// Success when no load error is held; otherwise a copy of it (or the poisoned lock's text).
Status without_load_error(Guarded<std::optional<std::string>>& load_error);

// Before a store that could not read its file writes a new one: the old file is kept as
// "<name>.corrupt-<UTC time>" with a diagnostic line. Nothing to keep is success; a file that stays
// in the way is an error, so it is never overwritten.
Status keep_unreadable_store_file(const std::optional<std::filesystem::path>& path, std::string_view reason);

}  // namespace korvanet::computers
