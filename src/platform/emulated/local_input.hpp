// The emulated desktop's local input: the events of the mouse and keyboard attached to the desktop
// itself, as opposed to injected records. They come as JSON objects, one a line, from the path the
// description names ("localInput": a FIFO, re-opened after each end of file, or a regular file,
// read once), read by a reader thread (stopped and joined by stop_local_input / join_local_input,
// platform/input_hooks.hpp); or in-process through feed_local_input().
//
// Forms (any may carry "stamp", any JSON value, echoed with the input in its journal line):
//   {"type":"move","dx":int,"dy":int}               a relative move as a mouse reports it
//   {"type":"button","button":"left"|"right"|"middle"|"x1"|"x2","down":bool}
//   {"type":"doubleClick","button":"left"|"right"|"middle"|"x1"|"x2"}
//   {"type":"wheel","delta":int}, {"type":"hwheel","delta":int}  (120 a notch, forward / right
//                                                                  positive; -32768..32767)
//   {"type":"key","vk":0..255,"down":bool,"system":bool (optional: WM_SYSKEYDOWN/UP)}
// Each event goes through the low-level hooks of its kind (platform/input_hooks.hpp) and waits for
// their verdict, at most a second (then it counts as passed). What no procedure swallows acts on
// the desktop: a move moves the cursor, the left and right buttons change the pointer's buttons,
// keys change the held keys; the other buttons, double clicks and wheels change nothing. Every
// event is journalled once, after its verdict:
//   {"effect":"local_input","input":{...},"message":"0x0200","passed":bool,
//    "cursorX","cursorY","leftDown","rightDown"}
// and an unknown form or unreadable line as {"effect":"local_input","input":...,"refused":reason}.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/emulated/pointer_model.hpp"

namespace korvanet::platform::emulated {

struct LocalInputOutcome {
  // Why the input was dropped: its form is unknown. Empty when it was delivered.
  std::string refused;
  std::uint32_t message = 0;
  // No procedure swallowed it, so it took effect.
  bool passed = false;
  // The pointer once the event took effect (or not).
  PointerState pointer;
};

// Delivers one local event (the reader thread's path) and returns after its verdict and effect.
// Not from inside a hook procedure: the event would wait for that procedure's own thread.
LocalInputOutcome feed_local_input(const nlohmann::json& input);

// Starts the reader of the description's "localInput", once per process; nothing when the
// description names none. Called at the first use of the mouse, the keyboard or the hooks.
void start_local_input_reader();

// How many events wait for the calling thread's pump_input_hook_messages().
std::size_t queued_input_hook_events();

}  // namespace korvanet::platform::emulated
