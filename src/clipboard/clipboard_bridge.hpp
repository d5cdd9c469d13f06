// The clipboard bridge: plain text shared both ways between the desktop's clipboard and the
// devices, only while the user allows it. One thread, "Korvanet-Clipboard", owns every access to
// the system clipboard; the rest of the process talks to it through its queue.
//
// Locks: "clipboard consent lock" before "clipboard state lock" wherever both are held. The
// thread holds the consent lock for a whole pass, clipboard access and broadcasts included, so a
// consent change waits for the pass in progress.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/queue.hpp"
#include "common/result.hpp"
#include "platform/clipboard.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::clipboard {

inline constexpr std::size_t kClipboardTextLimit = 262'144;  // bytes of UTF-8, both directions
inline constexpr std::size_t kClipboardIdMin = 8;
inline constexpr std::size_t kClipboardIdMax = 64;
inline constexpr std::chrono::milliseconds kClipboardPassInterval{180};
inline constexpr std::chrono::milliseconds kClipboardReplyWait{600};
// Updates from devices waiting for the thread; beyond it an update is answered "clipboard_unavailable".
inline constexpr std::size_t kClipboardQueueCapacity = 64;

struct ClipboardEntry {
  std::string id;      // the device's own (8 to 64 bytes), or a new UUID for desktop copies
  std::string text;    // at most kClipboardTextLimit bytes
  std::string source;  // "android", "desktop" or "ios"
  bool operator==(const ClipboardEntry&) const = default;
};

// An update from a device and where the thread answers whether it took it.
struct ClipboardItem {
  ClipboardEntry entry;
  QueueSender<bool> reply;
};

using RememberedEntry = Guarded<std::optional<ClipboardEntry>>;

// The handles the rest of the process holds; copies share everything.
struct ClipboardBridge {
  QueueSender<ClipboardItem> commands;
  std::shared_ptr<Guarded<bool>> consent = std::make_shared<Guarded<bool>>("clipboard consent", false);
  std::shared_ptr<RememberedEntry> latest = std::make_shared<RememberedEntry>("clipboard state");
};

using DeviceTextSink = std::function<void(std::string)>;
using ClipboardOpener = std::function<Result<std::unique_ptr<platform::ClipboardHandle>>()>;

// The bridge thread and its handles. stop() closes the queue (what is queued is still answered);
// the destructor stops and joins.
class ClipboardBridgeWorker {
 public:
  // Starts "Korvanet-Clipboard"; its texts for devices go to `device_broadcast`. The error when
  // the thread cannot be created.
  Status start(DeviceTextSink device_broadcast, ClipboardOpener open = platform::open_clipboard);
  void stop() { thread_.stop(); }
  void join() { thread_.join(); }
  const ClipboardBridge& bridge() const { return bridge_; }

 private:
  ClipboardBridge bridge_;
  platform::WorkerThread thread_;
};

// Sets the consent and forgets the remembered entry, whichever way the flag goes.
Status set_clipboard_consent(const ClipboardBridge& bridge, bool enabled);
Result<bool> clipboard_consent_enabled(const ClipboardBridge& bridge);

// Nothing when the thread took the update, else its code: "invalid_clipboard_id",
// "clipboard_too_large", "invalid_clipboard_source", "clipboard_sharing_disabled",
// "clipboard_unavailable" (no thread, a full queue, or no answer within 600 ms; a late update
// is still applied). Blocks for at most 600 ms. The error is a poisoned lock's text.
Result<std::optional<std::string>> apply_remote_clipboard_update(const ClipboardBridge& bridge, std::string id,
                                                                 std::string text, std::string source);

// The {"type":"clipboard.update"} text of the remembered entry for a newly connected device;
// nothing while sharing is off or nothing is remembered.
Result<std::optional<std::string>> current_clipboard_update(const ClipboardBridge& bridge);

// Compact {"id","source","text","type":"clipboard.update"}.
std::string build_clipboard_update(const ClipboardEntry& entry);

// Replaces the remembered entry, then sends its message (no listener is not an error).
Status remember_clipboard_entry(const DeviceTextSink& broadcast, RememberedEntry& remembered, ClipboardEntry entry);

}  // namespace korvanet::clipboard
