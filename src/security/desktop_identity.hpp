// The desktop id: the stable name of this installation, stored in "desktop-id".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvanet::security {

// At least 16 characters of "-", ASCII digits and letters.
bool is_valid_desktop_id(std::string_view text);

// The stored id (trimmed), or a new one written there; never fails. Without a configuration
// directory each call makes a new id and writes nothing.
std::string load_desktop_id();
std::string load_desktop_id(const std::optional<std::filesystem::path>& dir);

}  // namespace korvanet::security
