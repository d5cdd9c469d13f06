#include "input/trackpad_mode.hpp"

#include "hub/snapshot.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/input_subsystem.hpp"
#include "input/trackpad_event.hpp"

namespace korvanet::input {

using server::ServerState;
using server::SteadyTime;

Status set_trackpad_mode(const server::AppState& state, const std::string& token, bool active) {
  bool was_client = false;
  {
    auto clients = state.trackpad_clients->lock();
    if (!clients) return fail(clients.error());
    if (active) {
      (*clients)->insert(token);
      return server::mark_trackpad_activity(state);
    }
    queue_trackpad_reset(input_handles(state).trackpad, token);
    was_client = (*clients)->erase(token) > 0;
    if ((*clients)->empty()) {
      auto cleared = state.trackpad_activity->with([](std::optional<SteadyTime>& deadline) { deadline.reset(); });
      if (!cleared) return cleared;
    }
  }
  if (!was_client) return {};
  auto message = state.state->with([&](ServerState& s) {
    return nlohmann::json{
        {"type", "state.snapshot"}, {"targetToken", token}, {"state", server::serialize_state_snapshot(s.snapshot)}};
  });
  if (!message) return fail(message.error());
  server::broadcast_message(state, *message);
  return {};
}

}  // namespace korvanet::input
