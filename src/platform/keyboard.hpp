// Keyboard input injection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvanet::platform {

// One keyboard input record: a Windows virtual-key code, the extended-key flag and the direction.
// The records carry no scan code, time stamp or marker.
struct KeyInputRecord {
  std::uint16_t virtual_key = 0;
  bool extended = false;
  bool key_up = false;
};

// Injects the records in order as one batch; returns how many the system accepted.
std::size_t inject_key_events(std::span<const KeyInputRecord> records);

}  // namespace korvanet::platform
