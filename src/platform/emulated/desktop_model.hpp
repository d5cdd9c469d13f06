// The emulated desktop's description, read once from the JSON file named by
// KORVANET_EMULATED_DESKTOP. Missing file or keys give a plain desktop: one 1920x1080 primary
// monitor, nothing attached, every installer succeeding.
//
// Keys read so far:
//   "monitors": [{"x","y","width","height","primary"}]
//   "setup": {"elevated": bool (default: running as root), "devices": the present devices (see
//             emulated/device_install.cpp), "enumerationError": code, "windowsDirectory": path or null}
//   "elevation": {"prompt": "accept" | "decline" | a Windows error code} (the approval prompt's answer)
//   "touchpad": {"scrollDirection": the touchpad's ScrollDirection value (absent: the value is unset)}
//   "localInput": path of a FIFO (re-opened after each writer) or regular file of the desktop's own
//           mouse and keyboard events, one JSON object a line, read from the first use of the mouse,
//           the keyboard or the input hooks on (forms: emulated/local_input.hpp)
//   "inputHooks": {"mouseInstallError", "keyboardInstallError": the text that install of a
//           low-level hook fails with, "installDelayMs": how long each install waits before it
//           answers} (default: installs succeed at once; see emulated/input_hooks.cpp)
//   "controllerBus": {"installed": bool (default true), "plugError", "readyError", "updateError": texts}
//   "textEntry": {"createError": text}
//   "mediaSession": bool or the scripted session of emulated/media_session.cpp (read anew on each call)
//   "programs": {name: full path} (what the program locator finds; those paths count as programs)
//   "shellOpen": {target: the shell's answer code} (default 42, opened)
//   "knownFolders": {"ProgramFiles": path} (default: the ProgramFiles variable; else not found)
//   "runs": {program file name: exit code | start error text} (what a run-and-wait of that
//           program answers in place of its model; see emulated/components.cpp)
//   "clipboard": {"file": path holding the clipboard's text, "text": starting text without a file,
//                 "readError", "writeError": texts} (default: an empty clipboard in memory)
//   "linkOpen": {target: the system's error text} (the link opener cannot open it; default: opened)
//   "packageIdentity": bool (default false: a plain install, not from the Store)
//   "displayAdapters", "displayController": the virtual display driver's adapters and its
//           controller's scripted outcomes (emulated/display_model.hpp, emulated/display_tools.hpp)
//   "duplication", "encoderTransforms", "mediaFramework": the graphics duplication's and the media
//           transforms' scripts, read anew at each open (see emulated/desktop_duplication.cpp and
//           emulated/encoder_transform.cpp)
#pragma once

#include <nlohmann/json.hpp>

namespace korvanet::platform::emulated {

// The parsed description; an unreadable or invalid file counts as an empty object.
const nlohmann::json& desktop_description();

}  // namespace korvanet::platform::emulated
