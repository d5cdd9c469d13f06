// Cable pairing: a device on a USB cable is accepted with a token it already holds, or paired
// without a PIN while the desktop's pairing window is open (the window stays open).
#pragma once

#include <optional>
#include <string>

#include "hub/companion_state.hpp"

namespace korvanet::server {

inline constexpr std::size_t kUsbDeviceNameLimit = 80;  // Unicode scalar values

struct UsbPairingOutcome {
  std::string token;                 // the token the session runs under
  std::optional<std::string> reply;  // the "usb.pair" text, only for a device paired just now
};

enum class UsbPairingMode {
  pair_when_window_open,
  known_token_only,  // a hello repeated on an accepted session never pairs a new device
};

// A known non-empty token gets a new "lastSeenAt" and is accepted as it is; otherwise, with an open
// pairing window, a new device (platform "ios" for exactly "ios", else "android") is stored, the
// device list and "pairing.success" are broadcast and the "usb.pair" reply is returned; otherwise
// nothing. The error is a poisoned lock's, or that of a registry write that failed: the new device
// is then dropped again, nothing is broadcast and no token is handed out. From a thread that may
// block (it writes the registry file).
Result<std::optional<UsbPairingOutcome>> pair_usb_device(const AppState& state, const std::optional<std::string>& token,
                                                         const std::string& device_name, const std::string& platform,
                                                         UsbPairingMode mode = UsbPairingMode::pair_when_window_open);

// The stored name: trimmed of white space, cut to 80 scalar values, "USB Device" when empty.
std::string usb_device_name(const std::string& name);

}  // namespace korvanet::server
