#include "platform/keyboard.hpp"

#include <mutex>
#include <set>

#include "platform/emulated/journal.hpp"

namespace korvanet::platform {

namespace {

// The emulated desktop's held keys, by virtual key and extended flag.
std::mutex key_state_mutex;
std::set<std::pair<std::uint16_t, bool>>& held_keys() {
  static std::set<std::pair<std::uint16_t, bool>> keys;
  return keys;
}

}  // namespace

std::size_t inject_key_events(std::span<const KeyInputRecord> records) {
  std::lock_guard lock(key_state_mutex);
  for (const auto& r : records) {
    if (r.key_up) {
      held_keys().erase({r.virtual_key, r.extended});
    } else {
      held_keys().insert({r.virtual_key, r.extended});
    }
    emulated::journal("key_input", {{"virtualKey", r.virtual_key}, {"extended", r.extended}, {"keyUp", r.key_up}});
  }
  return records.size();
}

}  // namespace korvanet::platform
