#include "obs/obs_state.hpp"

namespace korvanet::obs {

namespace {

bool flag(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// The four fields whose change devices are told of; isConfigured takes no part.
bool differs(const ObsState& a, const ObsState& b) {
  return a.is_connected != b.is_connected || a.current_scene != b.current_scene || a.is_recording != b.is_recording ||
         a.is_streaming != b.is_streaming;
}

void broadcast_patch(const server::AppState& state, const nlohmann::ordered_json& obs) {
  server::broadcast_message(state, {{"type", "state.patch"}, {"state", {{"obs", obs}}}});
}

template <class Change>
void update(const server::AppState& state, Change change) {
  ObsState after;
  bool changed = false;
  {
    auto locked = state.state->lock_or_fatal();
    auto& part = locked->snapshot.obs;
    const ObsState before = obs_state_from_value(part);
    after = before;
    change(after);
    changed = differs(before, after);
    if (after != before) part = obs_state_to_value(after);
  }
  if (!changed) return;
  if (auto gate = state.subsystems->find<ObsPatchGate>()) {
    gate->changed(state);
  } else {
    broadcast_patch(state, obs_state_to_value(after));
  }
}

class ObsSnapshotPart final : public server::SnapshotContributor {
 public:
  void write_initial(server::StateSnapshot& snapshot) const override { snapshot.obs = obs_state_to_value({}); }
};

}  // namespace

void ObsPatchGate::changed(const server::AppState& state) {
  // The gate lives in the subsystems the state holds, so it outlives the send.
  gate_.request([state] {
    nlohmann::json obs;
    {
      auto locked = state.state->lock_or_fatal();
      obs = locked->snapshot.obs;
    }
    broadcast_patch(state, obs_state_to_value(obs_state_from_value(obs)));
    return std::uint64_t{0};  // no byte budget
  });
}

nlohmann::ordered_json obs_state_to_value(const ObsState& state) {
  nlohmann::ordered_json value{{"isConfigured", state.is_configured}, {"isConnected", state.is_connected}};
  if (state.current_scene) value["currentScene"] = *state.current_scene;
  value["isRecording"] = state.is_recording;
  value["isStreaming"] = state.is_streaming;
  return value;
}

std::string serialize_obs_state(const ObsState& state) {
  return obs_state_to_value(state).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ObsState obs_state_from_value(const nlohmann::json& value) {
  ObsState state;
  if (!value.is_object()) return state;
  state.is_configured = flag(value, "isConfigured");
  state.is_connected = flag(value, "isConnected");
  if (const auto it = value.find("currentScene"); it != value.end() && it->is_string()) {
    state.current_scene = it->get<std::string>();
  }
  state.is_recording = flag(value, "isRecording");
  state.is_streaming = flag(value, "isStreaming");
  return state;
}

void mark_obs_configured(const server::AppState& state) {
  update(state, [](ObsState& s) {
    s.is_configured = true;
    s.is_connected = false;
  });
}

void mark_obs_connected(const server::AppState& state) {
  update(state, [](ObsState& s) {
    s.is_configured = true;
    s.is_connected = true;
  });
}

void mark_obs_disconnected(const server::AppState& state) {
  update(state, [](ObsState& s) { s.is_connected = false; });
}

void set_obs_scene(const server::AppState& state, const std::string& scene) {
  update(state, [&](ObsState& s) {
    if (scene.size() <= kObsNameLimit) {
      s.current_scene = scene;
    } else {
      s.current_scene.reset();
    }
  });
}

void store_obs_state(const server::AppState& state, bool recording) {
  update(state, [&](ObsState& s) { s.is_recording = recording; });
}

void set_obs_streaming(const server::AppState& state, bool streaming) {
  update(state, [&](ObsState& s) { s.is_streaming = streaming; });
}

std::shared_ptr<const server::SnapshotContributor> obs_snapshot_part() { return std::make_shared<ObsSnapshotPart>(); }

}  // namespace korvanet::obs
