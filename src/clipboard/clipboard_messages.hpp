// The clipboard subsystem put into the companion: its bridge thread and objects, its session hook
// (the remembered entry after a device's snapshot; no "clipboard.update" reaches any device while
// sharing is off) and the "clipboard.update" family of device messages.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "clipboard/clipboard_bridge.hpp"
#include "hub/companion_state.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"

namespace korvanet::clipboard {

// Starts the bridge thread, sets the consent stored in "privacy.json" of `config_dir`, and
// registers the bridge (`subsystems->find<ClipboardBridge>()`) and its worker with the state.
// Fails with "failed to start clipboard bridge: <reason>" when the thread cannot be started.
Status install_clipboard(const server::AppState& state, const std::optional<std::filesystem::path>& config_dir,
                         ClipboardOpener open = platform::open_clipboard);

std::shared_ptr<const server::SessionHook> clipboard_session_hook();

// "clipboard.update": checked and handed to the bridge (waiting on the blocking pool); a refusal is
// answered to the sender alone with its code.
void install_clipboard_message_handlers(server::Dispatcher& dispatcher);

}  // namespace korvanet::clipboard
