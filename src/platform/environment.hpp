// Process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvanet::platform {

// The variable's value; none when it is unset or not valid Unicode.
std::optional<std::string> env_var(const char* name);

// The user's home directory, when the platform names one.
std::optional<std::filesystem::path> home_dir();

// The folder of the running program's own executable, when the system tells it.
std::optional<std::filesystem::path> executable_dir();

}  // namespace korvanet::platform
