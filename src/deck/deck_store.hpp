// Changing the stored deck: the whole-deck save of the desktop UI and the page and profile
// switches all go through the deck's writer, so the disk write runs without "state lock".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "deck/deck_state.hpp"
#include "deck/model.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::deck {

// The deck a change works on: a copy of the live one until it is stored.
struct DeckEdit {
  std::vector<Profile> profiles;
  std::string active_profile_id;
};

// Under "state lock": changes `deck` (a copy of the live deck) and says whether to store it; an
// error ends the change with nothing stored.
using DeckEditStep = std::function<Result<bool>(const server::ServerState& state, DeckEdit& deck)>;
// Under "state lock", once the change is live (or there was nothing to store).
using AfterDeckEdit = std::function<void(server::ServerState& state)>;

// One change of the stored deck, from a thread that may block: `edit` under "state lock", the
// write to "deck-profiles.json" without it, then the edited deck made live and `after` under it
// again. Saves run one at a time through "deck store lock". A failed write leaves the previous deck
// live, skips `after`, and returns the store's text.
Status edit_stored_deck(const server::AppState& app, const DeckEditStep& edit, const AfterDeckEdit& after = {});

// Validates the new deck, stores it and makes it live, then sends every device a "state.patch"
// with "profiles" and "activeProfileId". When the store fails the previous deck stays live, nothing
// is sent, and the store's text is returned. From a thread that may block.
Status save_deck_config(const server::AppState& app, std::vector<Profile> profiles, std::string active_profile_id);

}  // namespace korvanet::deck
