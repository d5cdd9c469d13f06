// The emulated keyboard's held keys, by virtual key and extended flag: changed by injected key
// records (platform/keyboard.hpp) and by the local input's keys (emulated/local_input.hpp).
#pragma once

#include <cstdint>

namespace korvanet::platform::emulated {

void set_key_held(std::uint16_t virtual_key, bool extended, bool held);
bool key_held(std::uint16_t virtual_key, bool extended = false);

}  // namespace korvanet::platform::emulated
