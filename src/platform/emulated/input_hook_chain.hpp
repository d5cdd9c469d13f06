// How the emulated mouse and keyboard show their injected records to the low-level input hooks
// (emulated/input_hooks.cpp): after the record took effect, flagged injected, without waiting
// for a verdict (so an injection from inside a procedure never waits for itself).
#pragma once

#include "platform/keyboard.hpp"
#include "platform/mouse.hpp"

namespace korvanet::platform::emulated {

// `cursor` is the cursor's position once the record took effect.
void show_injected_mouse(const MouseRecord& record, ScreenPoint cursor);
void show_injected_key(const KeyInputRecord& record);

}  // namespace korvanet::platform::emulated
