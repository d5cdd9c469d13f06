// The clipboard bridge's handle: its command channel, the user's sharing consent and the latest
// shared entry. The bridge thread "Korvanet-Clipboard" serves the commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/broadcast.hpp"
#include "common/guarded.hpp"
#include "common/queue.hpp"
#include "common/result.hpp"

namespace korvanet::integrations {

struct ClipboardEntry {
  std::string id;
  std::string text;
  std::string source;
};

// Commands of the bridge thread; the clipboard sharing subsystem adds its own.
struct ClipboardCommand {};

struct ClipboardBridge {
  QueueSender<ClipboardCommand> commands;
  std::shared_ptr<Guarded<bool>> consent;                          // "clipboard consent lock"
  std::shared_ptr<Guarded<std::optional<ClipboardEntry>>> latest;  // "clipboard state lock"
};

// Starts the bridge thread, which hands its texts for devices to `device_broadcast`; the error
// when it cannot be created.
Result<ClipboardBridge> start_clipboard_bridge(std::function<void(std::string)> device_broadcast);

// Sets the sharing consent and forgets the remembered entry.
Status set_clipboard_consent(const ClipboardBridge& bridge, bool enabled);

}  // namespace korvanet::integrations

namespace korvanet::integrations {

// The user's clipboard sharing consent.
Result<bool> clipboard_consent_enabled(const ClipboardBridge& bridge);

}  // namespace korvanet::integrations

namespace korvanet::integrations {

// The {"type":"clipboard.update"} text ("id", "text", "source") of the remembered entry, for a
// newly connected device; nothing while sharing is off or nothing is remembered.
Result<std::optional<std::string>> current_clipboard_update(const ClipboardBridge& bridge);

}  // namespace korvanet::integrations
