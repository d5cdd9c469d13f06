// The emulated registry's file, shared by the readers and by the emulated tools that register
// components: "emulated-registry.json" in the configuration directory, an object of key paths to
// objects of values {"type": "REG_SZ" | "REG_BINARY" | "REG_DWORD", "data": ...}. A key path
// starting "HKEY_LOCAL_MACHINE\" is machine-wide; any other (optionally "HKEY_CURRENT_USER\") is the
// current user's. The default value of a key is named "". A missing file is an empty registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/registry.hpp"

namespace korvanet::platform::emulated {

// The most an emulated state file in the configuration directory is read to ("emulated-*.json").
inline constexpr std::uintmax_t kStateFileLimit = 4u << 20;

// Writes `value` as "<name>.json" in `dir` through a fresh file of this process renamed over the
// old one, so a reader never sees half a file.
Status write_state_file(const std::filesystem::path& dir, std::string_view name, const nlohmann::json& value);

// The whole file; an empty object when there is none or when it cannot be read (kept aside as
// "emulated-registry.json.corrupt-<UTC time>").
Result<nlohmann::json> load_registry();
// The value object stored for `root`, `key` and `name` (compared without letter case), or null.
const nlohmann::json* find_registry_value(const nlohmann::json& registry, RegistryRoot root, std::string_view key,
                                          std::string_view name);
// Sets (a REG_SZ) or, with none, deletes one value, rewriting the file whole.
Status write_registry_string(RegistryRoot root, std::string_view key, std::string_view name,
                             std::optional<std::string> value);

}  // namespace korvanet::platform::emulated
