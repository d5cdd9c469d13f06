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
#include "platform/worker_thread.hpp"

namespace korvanet::integrations {

struct ClipboardEntry {
  std::string id;
  std::string text;
  std::string source;
};

// Commands of the bridge thread; the clipboard sharing subsystem adds its own.
struct ClipboardCommand {};

// The command queue's bound: commands beyond it are refused (SendOutcome::full) and none of them
// releases anything.
inline constexpr std::size_t kClipboardQueueCapacity = 64;

struct ClipboardBridge {
  QueueSender<ClipboardCommand> commands;
  std::shared_ptr<Guarded<bool>> consent =
      std::make_shared<Guarded<bool>>("clipboard consent", false);  // "clipboard consent lock"
  std::shared_ptr<Guarded<std::optional<ClipboardEntry>>> latest =
      std::make_shared<Guarded<std::optional<ClipboardEntry>>>("clipboard state");  // "clipboard state lock"
};

// The bridge thread, owned by whoever builds the companion state. stop() closes the command queue.
class ClipboardBridgeWorker {
 public:
  // The error when the thread cannot be created.
  // The thread hands its texts for devices to `device_broadcast`.
  Status start(std::function<void(std::string)> device_broadcast);
  void stop() { thread_.stop(); }
  void join() { thread_.join(); }
  // The consent and entry exist from construction; the commands once started.
  const ClipboardBridge& bridge() const { return bridge_; }

 private:
  ClipboardBridge bridge_;
  platform::WorkerThread thread_;
};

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
