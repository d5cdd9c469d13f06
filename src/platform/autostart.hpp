// Launch at sign-in through the per-user startup entries.
#pragma once

#include <string_view>

#include "common/result.hpp"

namespace korvanet::platform {

inline constexpr std::string_view kAutostartEntryName = "Korvanet";
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// True when the entry `name` exists under kRunKey and is not marked disabled under
// kStartupApprovedKey (a binary value whose first byte is odd).
Result<bool> autostart_enabled(std::string_view name);

// Turns launch at sign-in on (the entry under kRunKey starts this program, marked approved under
// kStartupApprovedKey) or off (both values removed). The error is the system's text.
Status set_autostart_enabled(std::string_view name, bool enabled);

}  // namespace korvanet::platform
