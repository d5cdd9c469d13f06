#include "deck/deck_press.hpp"

#include <utility>

#include "deck/core/actions.hpp"
#include "deck/deck_store.hpp"

namespace korvanet::deck {

namespace {

std::string string_member(const DeckAction& action, const char* member) {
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

Result<std::vector<DeckAction>> resolve_deck_action(server::ServerState& state, std::vector<DeckAction> actions) {
  std::vector<DeckAction> to_run;
  auto& live = state.snapshot;
  for (auto& action : actions) {
    if (auto valid = validate_deck_action(action); !valid) return fail(valid.error());
    const std::string& type = *action_type(action);
    if (type == "page_switch") {
      const std::string target = string_member(action, "pageId");
      Profile* profile = find_profile(live.profiles, live.active_profile_id);
      if (profile == nullptr) return fail("Active deck profile no longer exists");
      bool exists = false;
      for (const auto& page : profile->pages) exists = exists || page.id == target;
      if (!exists) return fail("Deck action targets missing page " + target);
      std::string previous = std::exchange(profile->active_page_id, target);
      if (auto saved = save_deck_profiles(state); !saved) {
        profile->active_page_id = std::move(previous);
        return fail(saved.error());
      }
    } else if (type == "profile_switch") {
      const std::string target = string_member(action, "profileId");
      if (find_profile(live.profiles, target) == nullptr) return fail("Deck action targets missing profile " + target);
      std::string previous = std::exchange(live.active_profile_id, target);
      if (auto saved = save_deck_profiles(state); !saved) {
        live.active_profile_id = std::move(previous);
        return fail(saved.error());
      }
    } else {
      to_run.push_back(std::move(action));
    }
  }
  return to_run;
}

Result<std::vector<DeckAction>> press_deck_button(server::ServerState& state, const std::string& button_id) {
  const DeckButton* button = find_deck_button_by_id(state.snapshot.profiles, button_id);
  if (button == nullptr) return fail("Deck button no longer exists. Refresh the mobile deck.");
  return resolve_deck_action(state, button->actions);
}

nlohmann::json deck_patch(const server::ServerState& state) {
  const auto& s = state.snapshot;
  return {{"type", "state.patch"},
          {"state",
           {{"music", s.music},
            {"obs", s.obs},
            {"profiles", profiles_to_value(s.profiles)},
            {"activeProfileId", s.active_profile_id}}}};
}

Result<std::optional<DeckAction>> test_deck_action(const server::CompanionState& state, DeckAction action) {
  nlohmann::json patch;
  std::vector<DeckAction> to_run;
  {
    auto guard = state.app.state->lock();
    if (!guard) return fail(guard.error());
    std::vector<DeckAction> one;
    one.push_back(std::move(action));
    auto resolved = resolve_deck_action(**guard, std::move(one));
    if (!resolved) return fail(resolved.error());
    to_run = std::move(*resolved);
    patch = deck_patch(**guard);
  }
  server::broadcast_message(state.app, patch);
  if (to_run.empty()) return std::optional<DeckAction>();
  return std::optional<DeckAction>(std::move(to_run.front()));
}

}  // namespace korvanet::deck
