// The one way a stored file is replaced: written whole to a fresh temporary file beside it, flushed
// to the disk, then renamed over the target. A reader sees the old content or the new, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace korvanet::security {

// The temporary path: the target with its extension replaced by "<uuid>.tmp"
// ("paired-devices.json" -> "paired-devices.<uuid>.tmp"; "desktop-id" -> "desktop-id.<uuid>.tmp").
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Does not create missing directories. Secret files get owner-only access. The error is the
// operating system's text.
Status write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             platform::FileAccess access = platform::FileAccess::normal);
Status write_file_atomically(const std::filesystem::path& path, std::string_view text,
                             platform::FileAccess access = platform::FileAccess::normal);

}  // namespace korvanet::security
