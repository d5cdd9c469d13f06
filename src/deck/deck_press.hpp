// A deck button press and the desktop UI's test of one action: page and profile switches are
// applied to the live deck and stored at once; every other action is handed back to be run, in
// the button's order, away from the async threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "deck/core/model.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::deck {

// The first button with that id, profiles, pages and buttons each in list order.
const DeckButton* find_deck_button_by_id(const std::vector<Profile>& profiles, const std::string& id);

// Under "state lock": validates each action, applies and stores the switches, and returns the others
// in order. A failure stops at that action; earlier switches stay applied and stored. A switch whose
// store fails is taken back, so the live deck always matches the file.
Result<std::vector<DeckAction>> resolve_deck_action(server::ServerState& state, std::vector<DeckAction> actions);

// Under "state lock": the button's actions resolved; fails when no button has that id.
Result<std::vector<DeckAction>> press_deck_button(server::ServerState& state, const std::string& button_id);

// {"type":"state.patch","state":{"activeProfileId","music","obs","profiles"}} of the state as it is.
nlohmann::json deck_patch(const server::ServerState& state);

// One action resolved as a press would; on success every device gets the deck patch. Returns the
// action still to run, or none after a switch.
Result<std::optional<DeckAction>> test_deck_action(const server::CompanionState& state, DeckAction action);

}  // namespace korvanet::deck
