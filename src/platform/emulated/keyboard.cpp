// The emulated keyboard: injected key records change its held keys, are journalled, and are then
// shown to the low-level keyboard hooks (emulated/input_hooks.cpp).
#include "platform/keyboard.hpp"

#include <mutex>
#include <set>

#include "platform/emulated/input_hook_chain.hpp"
#include "platform/emulated/journal.hpp"
#include "platform/emulated/key_state.hpp"
#include "platform/emulated/local_input.hpp"

namespace korvanet::platform {

namespace {

// The emulated desktop's held keys, by virtual key and extended flag.
std::mutex key_state_mutex;
std::set<std::pair<std::uint16_t, bool>>& held_keys() {
  static std::set<std::pair<std::uint16_t, bool>> keys;
  return keys;
}

void set_held_locked(std::uint16_t virtual_key, bool extended, bool held) {
  if (held) {
    held_keys().insert({virtual_key, extended});
  } else {
    held_keys().erase({virtual_key, extended});
  }
}

}  // namespace

namespace emulated {

void set_key_held(std::uint16_t virtual_key, bool extended, bool held) {
  std::lock_guard lock(key_state_mutex);
  set_held_locked(virtual_key, extended, held);
}

bool key_held(std::uint16_t virtual_key, bool extended) {
  std::lock_guard lock(key_state_mutex);
  return held_keys().contains({virtual_key, extended});
}

}  // namespace emulated

std::size_t inject_key_events(std::span<const KeyInputRecord> records) {
  emulated::start_local_input_reader();
  {
    std::lock_guard lock(key_state_mutex);
    for (const auto& r : records) {
      set_held_locked(r.virtual_key, r.extended, !r.key_up);
      emulated::journal("key_input", {{"virtualKey", r.virtual_key}, {"extended", r.extended}, {"keyUp", r.key_up}});
    }
  }
  // Shown once every record took effect, with no lock held: a procedure may inject in turn.
  for (const auto& r : records) emulated::show_injected_key(r);
  return records.size();
}

}  // namespace korvanet::platform
