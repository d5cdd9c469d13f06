#include "deck/deck_store.hpp"

#include "deck/store.hpp"
#include "deck/validation.hpp"
#include "platform/config_dir.hpp"

namespace korvanet::deck {

Status edit_stored_deck(const server::AppState& app, const DeckEditStep& edit, const AfterDeckEdit& after) {
  DeckEdit deck;
  bool changed = false;
  const auto store = app.subsystems->find<DeckStore>();
  if (!store) return fail("the deck is not installed");
  const auto write = [](const std::string& text) { return store_deck_text(platform::config_dir(), text); };
  return store->writer->save(
      *app.state, write,
      [&](const server::ServerState& s) -> Result<std::optional<server::StoreDraft>> {
        const DeckState& live = live_deck(s.snapshot);
        deck = {live.profiles, live.active_profile_id};
        auto stored = edit(s, deck);
        if (!stored) return fail(stored.error());
        changed = *stored;
        if (!changed) return std::optional<server::StoreDraft>();
        return std::optional<server::StoreDraft>(
            server::StoreDraft{write_deck_config_json(deck.active_profile_id, deck.profiles), live.version});
      },
      [](const server::ServerState& s) { return live_deck(s.snapshot).version; },
      [&](server::ServerState& s, Status written) -> Status {
        // A failed write leaves the file with the previous deck, so the previous deck stays live.
        if (!written) return written;
        if (changed) {
          DeckState& live = live_deck(s.snapshot);
          live.profiles = std::move(deck.profiles);
          live.active_profile_id = std::move(deck.active_profile_id);
          ++live.version;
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
        nlohmann::json changed = nlohmann::json::object();
        live_deck(s.snapshot).write_to(changed);
        patch = {{"type", "state.patch"}, {"state", std::move(changed)}};
      });
  if (!saved) return saved;
  server::broadcast_message(app, patch);
  return {};
}

}  // namespace korvanet::deck
