#include "clipboard/clipboard_messages.hpp"

#include "hub/companion_state.hpp"
#include "integrations/core/clipboard_bridge.hpp"

namespace korvanet::clipboard {

using namespace server;

namespace {

const std::string* text_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The checks of a remote clipboard update; the bridge takes no update from devices yet.
std::string clipboard_rejection(const AppState& app, const std::string& id, const std::string& text,
                                const std::string& source) {
  if (id.size() < 8 || id.size() > 64) return "invalid_clipboard_id";
  if (text.size() > 262'144) return "clipboard_too_large";
  if (source != "android" && source != "desktop" && source != "ios") return "invalid_clipboard_source";
  auto consent = app.clipboard.consent ? app.clipboard.consent->with([](bool& on) { return on; }) : Result<bool>(false);
  if (!consent || !*consent) return "clipboard_sharing_disabled";
  return "clipboard_unavailable";
}

boost::asio::awaitable<void> clipboard_update(HandlerContext context) {
  const std::string* id = text_member(context.message, "id");
  const std::string* text = text_member(context.message, "text");
  if (id == nullptr || text == nullptr) co_return;
  const std::string* source = text_member(context.message, "source");
  const std::string code = clipboard_rejection(context.app_state, *id, *text, source ? *source : "desktop");
  broadcast_message(context.app_state, {{"type", "error"},
                                        {"targetToken", context.token},
                                        {"code", code},
                                        {"message", "Clipboard update was rejected"}});
}

}  // namespace

void install_clipboard_message_handlers(Dispatcher& dispatcher) {
  dispatcher.install("clipboard.update", clipboard_update);
}

}  // namespace korvanet::clipboard
