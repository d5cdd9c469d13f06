// The shell's known folders.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace korvanet::platform {

// The machine's program files folder; the error is the system's text for the failure.
Result<std::filesystem::path> program_files_folder();

// The Windows system directory (GetSystemDirectoryW); none when it cannot be read.
std::optional<std::filesystem::path> system_directory();

}  // namespace korvanet::platform
