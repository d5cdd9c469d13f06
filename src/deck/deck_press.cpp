#include "deck/deck_press.hpp"

#include <functional>
#include <utility>

#include "deck/actions.hpp"
#include "deck/deck_store.hpp"

namespace korvanet::deck {

namespace {

std::string action_text(const DeckAction& action, const char* member) {
  const auto it = action.find(member);
  return it != action.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Profile* find_profile(std::vector<Profile>& profiles, const std::string& id) {
  for (auto& p : profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

const DeckButton* find_deck_button_by_id(const std::vector<Profile>& profiles, const std::string& id) {
  for (const auto& profile : profiles) {
    for (const auto& page : profile.pages) {
      for (const auto& button : page.buttons) {
        if (button.id == id) return &button;
      }
    }
  }
  return nullptr;
}

ResolvedActions resolve_deck_action(DeckEdit& deck, std::vector<DeckAction> actions) {
  ResolvedActions resolved;
  for (auto& action : actions) {
    if (auto valid = validate_deck_action(action); !valid) {
      resolved.refused = valid.error();
      return resolved;
    }
    const std::string& type = *action_type(action);
    if (type == "page_switch") {
      const std::string target = action_text(action, "pageId");
      Profile* profile = find_profile(deck.profiles, deck.active_profile_id);
      if (profile == nullptr) {
        resolved.refused = "Active deck profile no longer exists";
        return resolved;
      }
      bool exists = false;
      for (const auto& page : profile->pages) exists = exists || page.id == target;
      if (!exists) {
        resolved.refused = "Deck action targets missing page " + target;
        return resolved;
      }
      profile->active_page_id = target;
      resolved.deck_changed = true;
    } else if (type == "profile_switch") {
      const std::string target = action_text(action, "profileId");
      if (find_profile(deck.profiles, target) == nullptr) {
        resolved.refused = "Deck action targets missing profile " + target;
        return resolved;
      }
      deck.active_profile_id = target;
      resolved.deck_changed = true;
    } else {
      resolved.to_run.push_back(std::move(action));
    }
  }
  return resolved;
}

namespace {

// The actions resolved and their switches stored; `patch` is set once the deck is live.
Result<std::vector<DeckAction>> resolve_and_store(
    const server::AppState& app,
    const std::function<Result<std::vector<DeckAction>>(const server::ServerState&)>& actions_of,
    nlohmann::json& patch) {
  ResolvedActions resolved;
  auto stored = edit_stored_deck(
      app,
      [&](const server::ServerState& s, DeckEdit& deck) -> Result<bool> {
        auto actions = actions_of(s);
        if (!actions) return fail(actions.error());
        resolved = resolve_deck_action(deck, std::move(*actions));
        return resolved.deck_changed;
      },
      [&](server::ServerState& s) {
        if (!resolved.refused) patch = deck_patch(s);
      });
  if (!stored) return fail(stored.error());
  if (resolved.refused) return fail(*resolved.refused);
  return std::move(resolved.to_run);
}

}  // namespace

Result<std::vector<DeckAction>> press_deck_button(const server::AppState& app, const std::string& button_id,
                                                  nlohmann::json& patch) {
  return resolve_and_store(
      app,
      [&](const server::ServerState& s) -> Result<std::vector<DeckAction>> {
        const DeckButton* button = find_deck_button_by_id(live_deck(s.snapshot).profiles, button_id);
        if (button == nullptr) return fail("Deck button no longer exists. Refresh the mobile deck.");
        return button->actions;
      },
      patch);
}

std::optional<Result<std::vector<DeckAction>>> press_deck_button_without_store(const server::AppState& app,
                                                                               const std::string& button_id,
                                                                               nlohmann::json& patch) {
  auto guard = app.state->lock();
  if (!guard) return Result<std::vector<DeckAction>>(fail(guard.error()));
  const DeckButton* button = find_deck_button_by_id(live_deck((*guard)->snapshot).profiles, button_id);
  if (button == nullptr)
    return Result<std::vector<DeckAction>>(fail("Deck button no longer exists. Refresh the mobile deck."));
  for (const auto& action : button->actions) {
    const auto type = action_type(action);
    if (!type || *type == "page_switch" || *type == "profile_switch") return std::nullopt;
  }
  for (const auto& action : button->actions) {
    if (auto valid = validate_deck_action(action); !valid) return Result<std::vector<DeckAction>>(fail(valid.error()));
  }
  patch = deck_patch(**guard);
  return Result<std::vector<DeckAction>>(button->actions);
}

nlohmann::json deck_patch(const server::ServerState& state) {
  const auto& s = state.snapshot;
  nlohmann::json changed = {{"music", s.music}, {"obs", s.obs}};
  live_deck(s).write_to(changed);
  return {{"type", "state.patch"}, {"state", std::move(changed)}};
}

Result<std::optional<DeckAction>> test_deck_action(const server::CompanionState& state, DeckAction action) {
  nlohmann::json patch;
  auto to_run = resolve_and_store(
      state.app,
      [&](const server::ServerState&) -> Result<std::vector<DeckAction>> { return std::vector<DeckAction>{action}; },
      patch);
  if (!to_run) return fail(to_run.error());
  server::broadcast_message(state.app, patch);
  if (to_run->empty()) return std::optional<DeckAction>();
  return std::optional<DeckAction>(std::move(to_run->front()));
}

}  // namespace korvanet::deck
