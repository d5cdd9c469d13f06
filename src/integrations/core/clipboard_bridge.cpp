#include "integrations/core/clipboard_bridge.hpp"

#include <nlohmann/json.hpp>

namespace korvanet::integrations {

Status ClipboardBridgeWorker::start(std::function<void(std::string)> device_broadcast) {
  auto [sender, receiver] = make_queue<ClipboardCommand>(kClipboardQueueCapacity);
  auto started = thread_.start(
      "Korvanet-Clipboard",
      [receiver = std::move(receiver), broadcast = std::move(device_broadcast)]() mutable {
        while (receiver.recv()) {
        }
      },
      [sender] { sender.close(); });
  if (!started) return started;
  bridge_.commands = std::move(sender);
  return {};
}

Status set_clipboard_consent(const ClipboardBridge& bridge, bool enabled) {
  if (auto s = bridge.consent->with([&](bool& c) { c = enabled; }); !s) return s;
  return bridge.latest->with([](std::optional<ClipboardEntry>& e) { e.reset(); });
}

}  // namespace korvanet::integrations

namespace korvanet::integrations {

Result<bool> clipboard_consent_enabled(const ClipboardBridge& bridge) {
  return bridge.consent->with([](bool& c) { return c; });
}

}  // namespace korvanet::integrations

namespace korvanet::integrations {

Result<std::optional<std::string>> current_clipboard_update(const ClipboardBridge& bridge) {
  auto consent = bridge.consent->lock();
  if (!consent) return fail(consent.error());
  if (!**consent) return std::optional<std::string>();
  return bridge.latest->with([](std::optional<ClipboardEntry>& entry) -> std::optional<std::string> {
    if (!entry) return std::nullopt;
    const nlohmann::json message{
        {"type", "clipboard.update"}, {"id", entry->id}, {"text", entry->text}, {"source", entry->source}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
}

}  // namespace korvanet::integrations
