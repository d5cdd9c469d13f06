// Low-level input hooks: procedures that see every mouse and keyboard event of the desktop before
// it takes effect, and may swallow it. Events of a thread's hooks are delivered on that thread, while
// it pumps; an event that no procedure swallows goes on to the desktop. The message numbers and
// flags are the desktop's own values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/result.hpp"

namespace korvanet::platform {

// Mouse messages.
inline constexpr std::uint32_t kMessageMouseMove = 0x0200;
inline constexpr std::uint32_t kMessageLeftButtonDown = 0x0201;
inline constexpr std::uint32_t kMessageLeftButtonUp = 0x0202;
inline constexpr std::uint32_t kMessageLeftButtonDoubleClick = 0x0203;
inline constexpr std::uint32_t kMessageRightButtonDown = 0x0204;
inline constexpr std::uint32_t kMessageRightButtonUp = 0x0205;
inline constexpr std::uint32_t kMessageRightButtonDoubleClick = 0x0206;
inline constexpr std::uint32_t kMessageMiddleButtonDown = 0x0207;
inline constexpr std::uint32_t kMessageMiddleButtonUp = 0x0208;
inline constexpr std::uint32_t kMessageMiddleButtonDoubleClick = 0x0209;
inline constexpr std::uint32_t kMessageMouseWheel = 0x020A;
inline constexpr std::uint32_t kMessageExtraButtonDown = 0x020B;
inline constexpr std::uint32_t kMessageExtraButtonUp = 0x020C;
inline constexpr std::uint32_t kMessageExtraButtonDoubleClick = 0x020D;
inline constexpr std::uint32_t kMessageMouseHorizontalWheel = 0x020E;
// Keyboard messages.
inline constexpr std::uint32_t kMessageKeyDown = 0x0100;
inline constexpr std::uint32_t kMessageKeyUp = 0x0101;
inline constexpr std::uint32_t kMessageSystemKeyDown = 0x0104;
inline constexpr std::uint32_t kMessageSystemKeyUp = 0x0105;

// What a mouse procedure is shown: the pointer's screen position the event leads to, the wheel
// delta in the high word of `mouse_data` (signed, 120 a notch; the button number for extra
// buttons), the injected flag and the extra information the injector set.
inline constexpr std::uint32_t kMouseHookInjected = 0x01;
struct MouseHookEvent {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint64_t extra_info = 0;
};

// What a keyboard procedure is shown: the virtual-key code, the flags (extended key, injected,
// key up) and the extra information.
inline constexpr std::uint32_t kKeyHookExtended = 0x01;
inline constexpr std::uint32_t kKeyHookInjected = 0x10;
inline constexpr std::uint32_t kKeyHookUp = 0x80;
struct KeyHookEvent {
  std::uint32_t vk_code = 0;
  std::uint32_t flags = 0;
  std::uint64_t extra_info = 0;
};

// A procedure's answer: pass hands the event on to the next hook (and at the end of the chain to
// the desktop); swallow ends it. `code` is negative for events a procedure must only pass on (0,
// HC_ACTION, for the others). The hooks of a kind form a chain, the most recently installed first.
// An event of the desktop's own devices whose verdict takes more than a second counts as passed
// (the procedures that did not answer in time still see it when their threads pump, their
// answers then ignored). Injected input is shown to
// the procedures too, flagged injected, after it took effect: their answer cannot undo it.
enum class HookAnswer { pass, swallow };
using MouseHookProcedure = std::function<HookAnswer(int code, std::uint32_t message, const MouseHookEvent& event)>;
using KeyboardHookProcedure = std::function<HookAnswer(int code, std::uint32_t message, const KeyHookEvent& event)>;

// An installed hook; 0 names none.
using InputHookHandle = std::uint64_t;

// Installs a procedure for the mouse events of every thread of the desktop, delivered on the
// calling thread while it pumps. The error is the system's description of why it could not.
Result<InputHookHandle> install_mouse_hook(MouseHookProcedure procedure);
Result<InputHookHandle> install_keyboard_hook(KeyboardHookProcedure procedure);
// Removes a hook installed by the calling thread; false when it names none. Events waiting for it
// go on to the next hook. A thread's hooks are removed when it ends.
bool remove_input_hook(InputHookHandle hook);

// The thread that reads the desktop's own devices, where the platform needs one: stop() ends it
// (and keeps it from starting later), join() waits for it. Called with the process's other workers,
// any number of times; nothing where the system delivers that input itself.
void stop_local_input();
void join_local_input();
// Runs every event waiting for the calling thread's hooks through them, then returns without
// waiting for more.
void pump_input_hook_messages();
// Waits until an event waits for the calling thread's hooks (true) or `timeout` has passed.
bool wait_for_input_hook_messages(std::chrono::milliseconds timeout);

}  // namespace korvanet::platform
