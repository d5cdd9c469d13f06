#include "clipboard/clipboard_bridge.hpp"

#include <nlohmann/json.hpp>

#include "common/diagnostics.hpp"
#include "common/random.hpp"

namespace korvanet::clipboard {

namespace {

// The bridge thread's own state: the clipboard handle (opened on first use, closed after a
// failure) and the text last read from or written to the clipboard.
class BridgeThread {
 public:
  BridgeThread(QueueReceiver<ClipboardItem> queue, ClipboardBridge shared, DeviceTextSink broadcast,
               ClipboardOpener open)
      : queue_(std::move(queue)), shared_(std::move(shared)), broadcast_(std::move(broadcast)), open_(std::move(open)) {
    // The thread holds no sender, so the queue ends with the last outside handle.
    shared_.commands = {};
  }

  void clipboard_bridge_main() {
    std::optional<ClipboardItem> early;
    while (pass(early)) {
      // An update that arrives meanwhile ends the wait and is taken first in the next pass.
      auto [item, timed_out] = queue_.recv_timeout(kClipboardPassInterval);
      if (item) {
        early = std::move(*item);
      } else if (!timed_out) {
        return;  // every sender is gone
      }
    }
  }

 private:
  // One pass under "clipboard consent lock": the queued updates in arrival order, then the
  // desktop's own copy. False when the thread is to end.
  bool pass(std::optional<ClipboardItem>& early) {
    auto consent = shared_.consent->lock();
    if (!consent) {
      log_line("[sablecrest] clipboard bridge stopped: " + consent.error());
      return false;
    }
    const bool on = **consent;
    if (!on) last_seen_.reset();
    if (early) handle(std::move(*std::exchange(early, std::nullopt)), on);
    for (;;) {
      auto [item, timed_out] = queue_.recv_timeout(std::chrono::nanoseconds(0));
      if (!item) {
        if (!timed_out) return false;
        break;
      }
      handle(std::move(*item), on);
    }
    if (on) share_desktop_copy();
    return true;
  }

  platform::ClipboardHandle* clipboard() {
    if (!handle_) {
      auto opened = open_();
      if (!opened) return nullptr;
      handle_ = std::move(*opened);
    }
    return handle_.get();
  }

  void handle(ClipboardItem item, bool consent) {
    if (!consent) {
      item.reply.try_send(false);
      return;
    }
    if (!last_seen_ || *last_seen_ != item.entry.text) {
      auto* board = clipboard();
      Status written = board ? board->write_text(item.entry.text) : fail("clipboard unavailable");
      if (!written) {
        handle_.reset();
        item.reply.try_send(false);
        return;
      }
      last_seen_ = item.entry.text;
    }
    item.reply.try_send(true);
    if (auto s = remember_clipboard_entry(broadcast_, *shared_.latest, std::move(item.entry)); !s) log_line(s.error());
  }

  void share_desktop_copy() {
    auto* board = clipboard();
    if (!board) return;
    auto text = board->read_text();
    if (!text) {
      handle_.reset();
      return;
    }
    if (!*text || (*text)->size() > kClipboardTextLimit || (last_seen_ && *last_seen_ == **text)) return;
    last_seen_ = **text;
    if (auto s = remember_clipboard_entry(broadcast_, *shared_.latest, {new_uuid_v4(), std::move(**text), "desktop"});
        !s) {
      log_line(s.error());
    }
  }

  QueueReceiver<ClipboardItem> queue_;
  ClipboardBridge shared_;
  DeviceTextSink broadcast_;
  ClipboardOpener open_;
  std::unique_ptr<platform::ClipboardHandle> handle_;
  std::optional<std::string> last_seen_;
};

}  // namespace

Status ClipboardBridgeWorker::start(DeviceTextSink device_broadcast, ClipboardOpener open) {
  auto [sender, receiver] = make_queue<ClipboardItem>(kClipboardQueueCapacity);
  auto thread =
      std::make_shared<BridgeThread>(std::move(receiver), bridge_, std::move(device_broadcast), std::move(open));
  auto started = thread_.start(
      "Korvanet-Clipboard", [thread] { thread->clipboard_bridge_main(); }, [sender] { sender.close(); });
  if (!started) return started;
  bridge_.commands = std::move(sender);
  return {};
}

Status set_clipboard_consent(const ClipboardBridge& bridge, bool enabled) {
  auto consent = bridge.consent->lock();
  if (!consent) return fail(consent.error());
  **consent = enabled;
  return bridge.latest->with([](std::optional<ClipboardEntry>& e) { e.reset(); });
}

Result<bool> clipboard_consent_enabled(const ClipboardBridge& bridge) {
  return bridge.consent->with([](bool& c) { return c; });
}

Result<std::optional<std::string>> apply_remote_clipboard_update(const ClipboardBridge& bridge, std::string id,
                                                                 std::string text, std::string source) {
  using Code = std::optional<std::string>;
  if (id.size() < kClipboardIdMin || id.size() > kClipboardIdMax) return Code("invalid_clipboard_id");
  if (text.size() > kClipboardTextLimit) return Code("clipboard_too_large");
  if (source != "android" && source != "desktop" && source != "ios") return Code("invalid_clipboard_source");
  auto consent = clipboard_consent_enabled(bridge);
  if (!consent) return fail(consent.error());
  if (!*consent) return Code("clipboard_sharing_disabled");

  auto [reply, answer] = make_queue<bool>(1);
  if (bridge.commands.try_send({{std::move(id), std::move(text), std::move(source)}, std::move(reply)}) !=
      SendOutcome::sent) {
    return Code("clipboard_unavailable");
  }
  auto [taken, timed_out] = answer.recv_timeout(kClipboardReplyWait);
  if (!taken || !*taken) return Code("clipboard_unavailable");
  return Code();
}

Result<std::optional<std::string>> current_clipboard_update(const ClipboardBridge& bridge) {
  auto consent = bridge.consent->lock();
  if (!consent) return fail(consent.error());
  if (!**consent) return std::optional<std::string>();
  return bridge.latest->with([](std::optional<ClipboardEntry>& entry) -> std::optional<std::string> {
    if (!entry) return std::nullopt;
    return build_clipboard_update(*entry);
  });
}

std::string build_clipboard_update(const ClipboardEntry& entry) {
  const nlohmann::json message{
      {"type", "clipboard.update"}, {"id", entry.id}, {"text", entry.text}, {"source", entry.source}};
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status remember_clipboard_entry(const DeviceTextSink& broadcast, RememberedEntry& remembered, ClipboardEntry entry) {
  std::string text = build_clipboard_update(entry);
  if (auto s = remembered.with([&](std::optional<ClipboardEntry>& e) { e = std::move(entry); }); !s) return s;
  if (broadcast) broadcast(std::move(text));
  return {};
}

}  // namespace korvanet::clipboard
