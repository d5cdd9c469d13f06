// Hotkey chords: the grammar of a "hotkey" action's "keys", the Windows virtual-key table, the
// event order of a chord, and the one call that injects key events.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::deck {

// Canonical lower-case names: the modifiers in first-seen order, then exactly one other key.
using Chord = std::vector<std::string>;

// One key transition.
struct KeyEvent {
  std::uint16_t virtual_key = 0;
  bool extended = false;
  bool down = false;
  bool operator==(const KeyEvent&) const = default;
};

// Reads the action's "keys" member; the error is the first problem in element order.
Result<Chord> parse_hotkey(const nlohmann::json& action);
// Fails with "unsupported Windows key: " + the name as passed.
Result<KeyEvent> windows_key_for_name(std::string_view name, bool down);
// Every key down in chord order (a repeated virtual key pressed once), then the releases in reverse.
Result<std::vector<KeyEvent>> chord_key_events(const Chord& chord);
// Injects the events in order as one batch; a partial injection is reported, never undone.
Status send_key_inputs(std::span<const KeyEvent> events);

}  // namespace korvanet::deck
