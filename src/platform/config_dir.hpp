// Where every stored file lives.
#pragma once

#include <filesystem>
#include <optional>

namespace korvanet::platform {

// KORVANET_CONFIG_DIR when set (unchanged, even empty); else "Sablecrest" under APPDATA when set;
// else, on this platform, "Sablecrest" under XDG_CONFIG_HOME, else under ~/.config; none when no
// home is known. Only computes the path: writers create the directory before they write.
std::optional<std::filesystem::path> config_dir();

}  // namespace korvanet::platform
