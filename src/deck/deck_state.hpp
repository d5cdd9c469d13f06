// The live deck: the deck's part of the state snapshot, kept under "state lock", and the writer of
// "deck-profiles.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "deck/model.hpp"
#include "hub/companion_state.hpp"
#include "storage/store_writer.hpp"

namespace korvanet::deck {

// "profiles" and "activeProfileId" of every "state.snapshot".
class DeckState final : public server::SnapshotPartOf<DeckState> {
 public:
  std::vector<Profile> profiles;
  std::string active_profile_id;
  // Moves with every change of the stored deck, so a save sees whether it changed behind its
  // writer.
  std::uint64_t version = 0;

  void write_to(nlohmann::json& state) const override;
};

// The live deck; an empty one when the deck is not installed.
const DeckState& live_deck(const server::StateSnapshot& snapshot);
// The live deck, an empty one put into the snapshot when it had none.
DeckState& live_deck(server::StateSnapshot& snapshot);

// Page selections still under way, and whether their patch is still owed. A burst of selections
// ends in one patch of the profiles as they then stand (and one per kSelectionsPerPatch
// meanwhile), not one per selection: a few hundred patches would overrun the devices' shared
// broadcast ring and cut off every session that is behind, the sender's first.
class PageSelectCounts {
 public:
  static constexpr int kSelectionsPerPatch = 16;

  void begin();
  // True when this ending selection is the one to send the patch.
  bool end(bool selected);

 private:
  std::mutex mutex_;
  int running_ = 0;
  int unsent_ = 0;
};

// The deck's own objects: the writer of "deck-profiles.json" ("deck store lock", taken before
// "state lock"; replaceable until the first save, so tests can hold a write back) and the count of
// page selections.
struct DeckStore {
  std::shared_ptr<server::StoreWriter> writer = std::make_shared<server::StoreWriter>("deck store");
  PageSelectCounts page_selects;
};

// Puts "deck-profiles.json" of `config_dir` into `state` (the default deck when it is missing or
// invalid; the load never writes it), and the custom icons into its assets.
void load_deck_state(server::ServerState& state, const std::optional<std::filesystem::path>& config_dir);

// Removes what an icon write cut short left behind, loads the deck into the live state, registers
// its writer and lets the asset route read icon files (`install_deck_icon_assets`). Call once,
// before serving; a poisoned "state lock" is the error.
Status install_deck(const server::AppState& app, const std::optional<std::filesystem::path>& config_dir);

}  // namespace korvanet::deck
