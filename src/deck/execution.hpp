// Running one deck action on the desktop: hotkey chords, media and volume commands, web addresses,
// applications, and OBS requests. Page and profile switches never get here: the press applies them.
// Everything here blocks; callers run it on a blocking worker.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "obs/obs_commands.hpp"

namespace korvanet::deck {

inline constexpr int kStartMenuSearchDepth = 6;

// Validates the action again, then runs it; returns once it was injected, launched or queued (OBS
// actions on `obs`).
Status execute_deck_action(const nlohmann::json& action, const obs::ObsCommandSlot& obs);
// The same for an action that can only be a hotkey; any other type is unsupported.
Status execute_hotkey_action(const nlohmann::json& action);

// The shell's "open" of `target`, the arguments quoted and joined with single spaces.
Status shell_open(const std::string& target, std::span<const std::string> arguments);

// One argument quoted for a Windows command line, so that the program reads it back unchanged.
std::string quote_windows_argument(std::string_view argument);

// "%NAME%" references replaced by the variable's value; unset ones stay as written.
std::string expand_environment_references(std::string_view path);

// The target to launch for an "open_app" path (already normalised): the path itself when it names a
// file or folder, else for a bare name the program locator's answer or a Start Menu shortcut.
std::string resolve_application_path(const std::string& path);

// The first "<name>.lnk" (ASCII letter case ignored) in `folder` or its sub-folders down to depth 6.
std::optional<std::filesystem::path> find_start_menu_shortcut(const std::filesystem::path& folder,
                                                              std::string_view name, int depth);

// Opens a link or file for the desktop UI's link commands; "could not open " + label + ": " + cause.
Status open_link_with_shell(std::string_view label, const std::string& target);

}  // namespace korvanet::deck
