#include "deck/deck_store.hpp"

#include "deck/core/store.hpp"
#include "deck/core/validation.hpp"
#include "platform/config_dir.hpp"

namespace korvanet::deck {

Status save_deck_profiles(const server::ServerState& state) {
  return save_deck_profiles(platform::config_dir(), state.snapshot.active_profile_id, state.snapshot.profiles);
}

Status save_deck_config(const server::AppState& app, std::vector<Profile> profiles, std::string active_profile_id) {
  if (auto s = validate_deck_config(profiles, active_profile_id); !s) return s;
  nlohmann::json patch;
  {
    auto guard = app.state->lock();
    if (!guard) return fail(guard.error());
    server::StateSnapshot& live = (*guard)->snapshot;
    std::swap(live.profiles, profiles);
    std::swap(live.active_profile_id, active_profile_id);
    if (auto s = save_deck_profiles(**guard); !s) {
      // The file still holds the previous deck, so the previous deck stays live with it.
      std::swap(live.profiles, profiles);
      std::swap(live.active_profile_id, active_profile_id);
      return s;
    }
    patch = {{"type", "state.patch"},
             {"state", {{"profiles", profiles_to_value(live.profiles)}, {"activeProfileId", live.active_profile_id}}}};
  }
  server::broadcast_message(app, patch);
  return {};
}

}  // namespace korvanet::deck
