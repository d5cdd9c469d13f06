// What the low-level hooks do with each local event while cursor sharing is on: watch the pointer
// for a move off a display edge toward a linked computer placed there, then hold the local pointer
// at an anchor and send the moves, buttons, wheels and named keys to that computer until the
// pointer comes back, moves on to a further computer or the capture ends. Events acted on are
// swallowed; every other one goes on to the desktop. Injected events, and the moves this desktop
// marks, always pass.
#pragma once

#include <cstdint>

#include "computers/links/handles.hpp"
#include "platform/input_hooks.hpp"

namespace korvanet::computers {

// How far the anchor sits inside the crossed edge, and how far inside a monitor the pointer must
// come before crossing is armed again.
inline constexpr double kCaptureEdgeMargin = 24.0;
inline constexpr std::chrono::milliseconds kPointerMessagePacing{4};
inline constexpr double kCapturedPointerLow = 0.003;
inline constexpr double kCapturedPointerHigh = 0.997;

platform::HookAnswer mouse_hook_proc(HookContextSlot& slot, int code, std::uint32_t message,
                                     const platform::MouseHookEvent& event);
platform::HookAnswer keyboard_hook_proc(HookContextSlot& slot, int code, std::uint32_t message,
                                        const platform::KeyHookEvent& event);

// The engines behind the two procedures, for a context already taken: true to swallow.
bool handle_hooked_mouse_event(const CursorCaptureContext& context, std::uint32_t message,
                               platform::MouseHookEvent event);
bool handle_hooked_key_event(const CursorCaptureContext& context, std::uint32_t message,
                             const platform::KeyHookEvent& event);

// The "computer.scroll" of one hooked wheel event of `delta` (120 a notch, positive forward or
// right), in the receiver's units: 18 a notch, positive "dy" toward the user.
nlohmann::json wheel_scroll_message(bool horizontal, std::int16_t delta);

}  // namespace korvanet::computers
