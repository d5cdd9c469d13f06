#include "clipboard/clipboard_messages.hpp"

#include "async/blocking.hpp"
#include "clipboard/privacy.hpp"
#include "common/diagnostics.hpp"

namespace korvanet::clipboard {

using namespace server;

namespace {

class BridgeOwner final : public OwnedWorker {
 public:
  void stop() override { worker.stop(); }
  void join() override { worker.join(); }
  ClipboardBridgeWorker worker;
};

class ClipboardHook final : public SessionHook {
 public:
  Result<std::optional<std::string>> after_snapshot(const AppState& state, const std::string&) const override {
    auto bridge = state.subsystems->find<ClipboardBridge>();
    if (!bridge) return std::optional<std::string>();
    return current_clipboard_update(*bridge);
  }

  Result<bool> allows(const AppState& state, const Envelope& envelope) const override {
    if (!envelope.clipboard_update) return true;
    auto bridge = state.subsystems->find<ClipboardBridge>();
    if (!bridge) return false;
    return clipboard_consent_enabled(*bridge);
  }
};

const std::string* text_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

boost::asio::awaitable<void> clipboard_update(HandlerContext context) {
  const std::string* id = text_member(context.message, "id");
  const std::string* text = text_member(context.message, "text");
  if (id == nullptr || text == nullptr) co_return;
  const std::string* source = text_member(context.message, "source");
  auto bridge = context.app_state.subsystems->find<ClipboardBridge>();
  Result<std::optional<std::string>> code = std::optional<std::string>("clipboard_unavailable");
  if (bridge) {
    // Waits up to 600 ms for the bridge thread: off the I/O threads.
    auto applying = run_blocking([bridge, id = *id, text = *text, source = source ? *source : "desktop"]() mutable {
      return apply_remote_clipboard_update(*bridge, std::move(id), std::move(text), std::move(source));
    });
    code = co_await std::move(applying);
  }
  if (!code) {
    log_line(code.error());
    co_return;
  }
  if (!*code) co_return;
  broadcast_message(context.app_state, {{"type", "error"},
                                        {"targetToken", context.token},
                                        {"code", **code},
                                        {"message", "Clipboard update was rejected"}});
}

}  // namespace

Status install_clipboard(const AppState& state, const std::optional<std::filesystem::path>& config_dir,
                         ClipboardOpener open) {
  auto owner = std::make_shared<BridgeOwner>();
  DeviceBroadcast broadcast = state.device_broadcast;
  if (auto started =
          owner->worker.start([broadcast](std::string text) { broadcast.send(std::move(text)); }, std::move(open));
      !started) {
    return fail("failed to start clipboard bridge: " + started.error());
  }
  state.subsystems->own(owner);
  if (auto s = set_clipboard_consent(owner->worker.bridge(), read_clipboard_sharing_choice(config_dir)); !s) {
    return fail(s.error());
  }
  return state.subsystems->provide(std::make_shared<ClipboardBridge>(owner->worker.bridge()));
}

std::shared_ptr<const SessionHook> clipboard_session_hook() { return std::make_shared<ClipboardHook>(); }

void install_clipboard_message_handlers(Dispatcher& dispatcher) {
  dispatcher.install("clipboard.update", clipboard_update);
}

}  // namespace korvanet::clipboard
