#include "deck/deck_store.hpp"

#include "deck/core/store.hpp"
#include "deck/core/validation.hpp"
#include "platform/config_dir.hpp"

namespace korvanet::deck {

Status edit_stored_deck(const server::AppState& app, const DeckEditStep& edit, const AfterDeckEdit& after) {
  DeckEdit deck;
  bool store = false;
  const auto write = [](const std::string& text) { return store_deck_text(platform::config_dir(), text); };
  return app.deck_store->save(
      *app.state, write,
      [&](const server::ServerState& s) -> Result<std::optional<server::StoreDraft>> {
        deck = {s.snapshot.profiles, s.snapshot.active_profile_id};
        auto changed = edit(s, deck);
        if (!changed) return fail(changed.error());
        store = *changed;
        if (!store) return std::optional<server::StoreDraft>();
        return std::optional<server::StoreDraft>(
            server::StoreDraft{write_deck_config_json(deck.active_profile_id, deck.profiles), s.deck_version});
      },
      [](const server::ServerState& s) { return s.deck_version; },
      [&](server::ServerState& s, Status written) -> Status {
        // A failed write leaves the file with the previous deck, so the previous deck stays live.
        if (!written) return written;
        if (store) {
          s.snapshot.profiles = std::move(deck.profiles);
          s.snapshot.active_profile_id = std::move(deck.active_profile_id);
          ++s.deck_version;
        }
        if (after) after(s);
        return {};
      });
}

Status save_deck_config(const server::AppState& app, std::vector<Profile> profiles, std::string active_profile_id) {
  if (auto s = validate_deck_config(profiles, active_profile_id); !s) return s;
  nlohmann::json patch;
  auto saved = edit_stored_deck(
      app,
      [&](const server::ServerState&, DeckEdit& deck) -> Result<bool> {
        deck = {profiles, active_profile_id};
        return true;
      },
      [&](server::ServerState& s) {
        patch = {{"type", "state.patch"},
                 {"state",
                  {{"profiles", profiles_to_value(s.snapshot.profiles)},
                   {"activeProfileId", s.snapshot.active_profile_id}}}};
      });
  if (!saved) return saved;
  server::broadcast_message(app, patch);
  return {};
}

}  // namespace korvanet::deck
