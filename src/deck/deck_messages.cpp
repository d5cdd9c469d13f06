#include "deck/deck_messages.hpp"

#include <exception>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "deck/deck_press.hpp"
#include "deck/deck_store.hpp"
#include "deck/execution.hpp"
#include "obs/obs_subsystem.hpp"

namespace korvanet::deck {

namespace {

const std::string* message_string(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// One selection's place in the deck's count, left however its handler ends (a cancelled one sends
// nothing). Without an installed deck each selection counts alone.
class PendingSelect {
 public:
  explicit PendingSelect(const server::AppState& app) : counts_(counts_of(app)) { counts_->begin(); }
  PendingSelect(const PendingSelect&) = delete;
  PendingSelect& operator=(const PendingSelect&) = delete;
  ~PendingSelect() {
    if (open_) counts_->end(false);
  }
  bool finish(bool selected) {
    open_ = false;
    return counts_->end(selected);
  }

 private:
  static std::shared_ptr<PageSelectCounts> counts_of(const server::AppState& app) {
    if (auto store = app.subsystems->find<DeckStore>()) return {store, &store->page_selects};
    return std::make_shared<PageSelectCounts>();
  }

  std::shared_ptr<PageSelectCounts> counts_;
  bool open_ = true;
};

}  // namespace

boost::asio::awaitable<void> handle_button_invoke(server::HandlerContext context) {
  const std::string* button_id = message_string(context.message, "buttonId");
  if (button_id == nullptr) co_return;
  const server::AppState app = context.app_state;
  const std::string token = context.token;

  // A press that stores a switch runs on the blocking pool, any other right here; the patch shows
  // the deck right after it, and music and OBS from before the actions.
  nlohmann::json patch;
  Result<std::vector<DeckAction>> pressed = fail("");
  if (auto quick = press_deck_button_without_store(app, *button_id, patch)) {
    pressed = std::move(*quick);
  } else {
    auto press =
        server::run_blocking([app, button = *button_id, &patch] { return press_deck_button(app, button, patch); });
    pressed = co_await std::move(press);
  }
  if (!pressed && pressed.error() == app.state->poisoned_text()) {
    log_line(pressed.error());
    co_return;
  }
  if (!pressed) {
    server::broadcast_message(app, server::device_error("deck_action_invalid", pressed.error(), token));
    co_return;
  }
  for (const auto& action : *pressed) {
    std::optional<std::string> failure;
    try {
      // Made before the await: g++ 12 destroys temporaries of an awaited expression too early.
      auto run = server::run_blocking(
          [action, obs = obs::obs_command_slot(app)] { return execute_deck_action(action, *obs); });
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
  const std::string* page_id = message_string(context.message, "pageId");
  if (page_id == nullptr) co_return;
  const server::AppState app = context.app_state;
  PendingSelect pending(app);
  nlohmann::json reply;
  bool selected = false;
  auto select = server::run_blocking([app, page = *page_id, token = context.token, &reply, &selected] {
    auto saved = edit_stored_deck(
        app,
        [&](const server::ServerState&, DeckEdit& deck) -> Result<bool> {
          selected = false;
          Profile* active = nullptr;
          for (auto& p : deck.profiles) {
            if (p.id == deck.active_profile_id) {
              active = &p;
              break;
            }
          }
          if (active == nullptr) return false;
          bool exists = false;
          for (const auto& candidate : active->pages) exists = exists || candidate.id == page;
          if (!exists) return false;
          active->active_page_id = page;
          selected = true;
          return true;
        },
        [&](server::ServerState&) {});
    if (!saved) selected = false;
    if (!saved && saved.error() == app.state->poisoned_text()) {
      log_line(saved.error());
    } else if (!saved) {
      // The file keeps the previous page, so the live deck does too; the sender learns why.
      reply = server::device_error("deck_action_invalid", saved.error(), token);
    }
  });
  co_await std::move(select);
  if (!reply.is_null()) server::broadcast_message(app, reply);
  if (pending.finish(selected)) {
    // The profiles as they stand now, after every selection this patch stands for.
    nlohmann::json patch;
    auto built = app.state->with([&](server::ServerState& s) {
      patch = {{"type", "state.patch"}, {"state", {{"profiles", profiles_to_value(live_deck(s.snapshot).profiles)}}}};
    });
    if (built) server::broadcast_message(app, patch);
  }
}

void install_deck_message_handlers(server::Dispatcher& dispatcher) {
  dispatcher.install("button.invoke", handle_button_invoke);
  dispatcher.install("deck.page.select", handle_deck_page_select);
}

}  // namespace korvanet::deck
