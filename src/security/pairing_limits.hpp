// Limits of PIN pairing beyond the per-address block: on a whole window, and on what a paired
// device may have stored about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvanet::security {

// Wrong PINs one pairing window takes from all addresses together; the last of them ends it. Per
// address alone, a peer with many addresses could try the whole PIN space within one window.
inline constexpr std::uint32_t kMaxWrongPinsPerWindow = 20;
// Longest device name and platform text a pairing may store, in bytes; both are kept, copied into
// every snapshot and sent to every device.
inline constexpr std::size_t kMaxDeviceNameBytes = 256;
inline constexpr std::size_t kMaxDevicePlatformBytes = 64;

// The wrong PINs counted against one window (by its id): another window starts again at 0.
struct WindowWrongPins {
  std::string window_id;
  std::uint32_t count = 0;
};

// Counts one wrong PIN against the window `window_id`; true when it is the one that reaches
// kMaxWrongPinsPerWindow (the window is then to be closed).
bool count_window_wrong_pin(WindowWrongPins& record, const std::string& window_id);

}  // namespace korvanet::security
