// The user's clipboard sharing choice, stored as {"clipboardSharing": bool} in "privacy.json" of
// the configuration directory.
#pragma once

#include <filesystem>
#include <optional>

#include "clipboard/clipboard_bridge.hpp"
#include "common/result.hpp"

namespace korvanet::clipboard {

// The stored choice; false when the directory is unknown or the file is missing or unreadable.
// A file that exists but cannot be read as the choice is kept aside as
// "privacy.json.corrupt-<UTC time>" (with a diagnostic line), so the next save does not replace it.
bool read_clipboard_sharing_choice(const std::optional<std::filesystem::path>& dir);

// The "set_clipboard_sharing_enabled" command: turning sharing off takes effect before anything is
// stored; the choice is then written in place and the consent set. The new flag, or the error
// ("configuration directory unavailable" or the file system's text).
Result<bool> set_clipboard_sharing_enabled(const ClipboardBridge& bridge,
                                           const std::optional<std::filesystem::path>& dir, bool enabled);

}  // namespace korvanet::clipboard
