// Saving the live deck: the whole-deck save of the desktop UI and the store call that every deck
// change ends with.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "deck/core/model.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::deck {

// Writes the state's deck to "deck-profiles.json" in the configuration directory. The caller holds
// "state lock", so two saves store one after the other.
Status save_deck_profiles(const server::ServerState& state);

// Validates the new deck, makes it live and stores it under "state lock", then sends every device a
// "state.patch" with "profiles" and "activeProfileId". When the store fails the previous deck stays
// live, nothing is sent, and the store's text is returned.
Status save_deck_config(const server::AppState& app, std::vector<Profile> profiles, std::string active_profile_id);

}  // namespace korvanet::deck
