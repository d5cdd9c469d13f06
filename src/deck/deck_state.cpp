#include "deck/deck_state.hpp"

#include "deck/deck_icons.hpp"
#include "deck/store.hpp"
#include "storage/stale_files.hpp"

namespace korvanet::deck {

void DeckState::write_to(nlohmann::json& state) const {
  state["profiles"] = profiles_to_value(profiles);
  state["activeProfileId"] = active_profile_id;
}

const DeckState& live_deck(const server::StateSnapshot& snapshot) {
  static const DeckState kNone;
  const DeckState* deck = snapshot.parts.find<DeckState>();
  return deck != nullptr ? *deck : kNone;
}

DeckState& live_deck(server::StateSnapshot& snapshot) {
  if (DeckState* deck = snapshot.parts.find<DeckState>()) return *deck;
  return snapshot.parts.put(DeckState{});
}

void PageSelectCounts::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

bool PageSelectCounts::end(bool selected) {
  std::lock_guard lock(mutex_);
  --running_;
  if (selected) ++unsent_;
  const bool send = unsent_ > 0 && (running_ == 0 || unsent_ >= kSelectionsPerPatch);
  if (send) unsent_ = 0;
  return send;
}

void load_deck_state(server::ServerState& state, const std::optional<std::filesystem::path>& config_dir) {
  auto stored = load_stored_deck(config_dir).value_or(default_deck_config());
  DeckState& deck = live_deck(state.snapshot);
  deck.active_profile_id = std::move(stored.active_profile_id);
  deck.profiles = std::move(stored.profiles);
  if (auto icons = deck_icons_dir(config_dir)) {
    for (auto& icon : load_custom_deck_icons(*icons)) {
      state.assets[icon.asset_id] =
          server::StoredAsset{"image/png", std::make_shared<const std::vector<std::uint8_t>>(std::move(icon.bytes))};
    }
  }
}

Status install_deck(const server::AppState& app, const std::optional<std::filesystem::path>& config_dir) {
  if (auto s = app.subsystems->provide(std::make_shared<DeckStore>()); !s) return s;
  // Nothing writes there yet.
  if (auto icons = deck_icons_dir(config_dir)) security::remove_stale_temporary_files(*icons);
  if (auto loaded = app.state->with([&](server::ServerState& s) { load_deck_state(s, config_dir); }); !loaded) {
    return loaded;
  }
  return install_deck_icon_assets(app);
}

}  // namespace korvanet::deck
