#include "deck/deck_messages.hpp"

#include <exception>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "deck/core/execution.hpp"
#include "deck/deck_press.hpp"
#include "deck/deck_store.hpp"

namespace korvanet::deck {

namespace {

const std::string* string_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

boost::asio::awaitable<void> handle_button_invoke(server::HandlerContext context) {
  const std::string* button_id = string_member(context.message, "buttonId");
  if (button_id == nullptr) co_return;
  const server::AppState app = context.app_state;
  const std::string token = context.token;

  Result<std::vector<DeckAction>> pressed = fail("");
  nlohmann::json patch;
  {
    auto guard = app.state->lock();
    if (!guard) {
      log_line(guard.error());
      co_return;
    }
    pressed = press_deck_button(**guard, *button_id);
    // The patch shows the deck right after the press, and music and OBS from before the actions.
    if (pressed) patch = deck_patch(**guard);
  }
  if (!pressed) {
    server::broadcast_message(app, server::device_error("deck_action_invalid", pressed.error(), token));
    co_return;
  }
  for (const auto& action : *pressed) {
    std::optional<std::string> failure;
    try {
      // Made before the await: g++ 12 destroys temporaries of an awaited expression too early.
      auto run = server::run_blocking([action] { return execute_deck_action(action); });
      Status ran = co_await std::move(run);
      if (!ran) failure = ran.error();
    } catch (const std::exception& e) {
      failure = std::string("deck action worker failed: ") + e.what();
    }
    if (failure) server::broadcast_message(app, server::device_error("deck_action_failed", *failure, token));
  }
  server::broadcast_message(app, patch);
}

boost::asio::awaitable<void> handle_deck_page_select(server::HandlerContext context) {
  const std::string* page_id = string_member(context.message, "pageId");
  if (page_id == nullptr) co_return;
  const server::AppState& app = context.app_state;
  nlohmann::json reply;
  {
    auto guard = app.state->lock();
    if (!guard) {
      log_line(guard.error());
      co_return;
    }
    auto& live = (*guard)->snapshot;
    Profile* active = nullptr;
    for (auto& p : live.profiles) {
      if (p.id == live.active_profile_id) {
        active = &p;
        break;
      }
    }
    if (active == nullptr) co_return;
    bool exists = false;
    for (const auto& page : active->pages) exists = exists || page.id == *page_id;
    if (!exists) co_return;
    std::string previous = std::exchange(active->active_page_id, *page_id);
    if (auto saved = save_deck_profiles(**guard); !saved) {
      // The file keeps the previous page, so the live deck does too; the sender learns why.
      active->active_page_id = std::move(previous);
      reply = server::device_error("deck_action_invalid", saved.error(), context.token);
    } else {
      reply = {{"type", "state.patch"}, {"state", {{"profiles", profiles_to_value(live.profiles)}}}};
    }
  }
  server::broadcast_message(app, reply);
}

void install_deck_message_handlers(server::Dispatcher& dispatcher) {
  dispatcher.install("button.invoke", handle_button_invoke);
  dispatcher.install("deck.page.select", handle_deck_page_select);
}

}  // namespace korvanet::deck
