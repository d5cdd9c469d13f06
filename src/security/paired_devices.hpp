// The paired-device registry and its file "paired-devices.json": every party that may talk to this
// desktop with a bearer token, the desktop UI's own entry included (never stored, never revoked).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/kept_aside.hpp"
#include "common/result.hpp"
#include "security/device.hpp"

namespace korvanet::security {

inline constexpr const char* kPairedDevicesFile = "paired-devices.json";
inline constexpr const char* kDesktopPlatform = "desktop";
inline constexpr const char* kComputerPlatform = "computer";

using PairedDevices = std::unordered_map<std::string, Device>;  // by bearer token

struct StoredDevice {
  std::string token;
  Device device;
};

// The file read strictly: one array, each element {"token", "device"} with the required members of
// the right types and no key twice. The error describes the first problem.
Result<std::vector<StoredDevice>> parse_paired_devices(std::string_view bytes);

// The file text: two-space indentation, members in declaration order, "isConnected" and
// "connectionType" never written, no line break at the end.
Result<std::string> write_paired_devices_text(const std::vector<StoredDevice>& entries);

// The desktop UI's entry keyed by `auth_token`, then the stored devices of `dir` (not connected).
// No directory or no file gives the desktop UI's entry alone. A file that exists but cannot be
// read is moved aside (kept, never overwritten) with one diagnostic line.
PairedDevices load_paired_devices(const std::string& auth_token, const std::optional<std::filesystem::path>& dir);

// Writes every entry but those of platform "desktop" to `dir`, mode 0600: the two steps below.
Status save_paired_devices_file(const PairedDevices& devices, const std::optional<std::filesystem::path>& dir);
// The file text of every entry but those of platform "desktop".
Result<std::string> paired_devices_text(const PairedDevices& devices);
// Writes that text to "paired-devices.json" of `dir`, creating the directory first, mode 0600.
Status store_paired_devices_text(const std::string& text, const std::optional<std::filesystem::path>& dir);

// Tokens of the linked desktops (platform exactly "computer"), in registry order.
std::vector<std::string> computer_device_tokens(const PairedDevices& devices);

// Kept here for the stores that reach it through this header.
using korvanet::set_aside_unreadable_file;

}  // namespace korvanet::security
