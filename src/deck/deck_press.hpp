// A deck button press and the desktop UI's test of one action: page and profile switches are
// stored and then made live; every other action is handed back to be run, in the button's order,
// away from the async threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "deck/deck_store.hpp"
#include "deck/model.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::deck {

// The first button with that id, profiles, pages and buttons each in list order.
const DeckButton* find_deck_button_by_id(const std::vector<Profile>& profiles, const std::string& id);

// What a press makes of its actions on the deck being edited.
struct ResolvedActions {
  std::vector<DeckAction> to_run;      // every action but the switches, in order
  bool deck_changed = false;           // a switch was applied
  std::optional<std::string> refused;  // the first refused action's text; later ones are not looked at
};

// Under "state lock": validates each action and applies the switches to `deck`. A refusal stops at
// that action; the switches before it stay applied.
ResolvedActions resolve_deck_action(DeckEdit& deck, std::vector<DeckAction> actions);

// The whole press, from a thread that may block: the button looked up under "state lock", its
// switches stored and made live (the earlier ones also when a later action is refused), and
// `patch` set to the deck patch right after. Fails when no button has that id, an action is
// refused, or the store fails (the previous deck then stays live and `patch` stays unset).
Result<std::vector<DeckAction>> press_deck_button(const server::AppState& app, const std::string& button_id,
                                                  nlohmann::json& patch);

// The same press for a button without page or profile switches, which stores nothing: read under
// "state lock" alone, so it may run on an async thread. Nothing when the button holds a switch (or
// an action without a type); press_deck_button then does the press.
std::optional<Result<std::vector<DeckAction>>> press_deck_button_without_store(const server::AppState& app,
                                                                               const std::string& button_id,
                                                                               nlohmann::json& patch);

// {"type":"state.patch","state":{"activeProfileId","music","obs","profiles"}} of the state as it is.
nlohmann::json deck_patch(const server::ServerState& state);

// One action resolved as a press would; on success every device gets the deck patch. Returns the
// action still to run, or none after a switch. From a thread that may block.
Result<std::optional<DeckAction>> test_deck_action(const server::CompanionState& state, DeckAction action);

}  // namespace korvanet::deck
