// OBS's state as devices see it: the "obs" part of the state snapshot and of state patches. It
// lives in the snapshot behind "state lock"; only the six setters below change it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/companion_state.hpp"
#include "hub/extensions.hpp"

namespace korvanet::obs {

struct ObsState {
  bool is_configured = false;  // the client has started with a configuration
  bool is_connected = false;   // connected and identified
  std::optional<std::string> current_scene;
  bool is_recording = false;
  bool is_streaming = false;
  bool operator==(const ObsState&) const = default;
};

// {"isConfigured","isConnected","currentScene" (left out when absent),"isRecording","isStreaming"}.
nlohmann::ordered_json obs_state_to_value(const ObsState& state);
std::string serialize_obs_state(const ObsState& state);
// The record back from the snapshot's part; members it lacks keep their starting values.
ObsState obs_state_from_value(const nlohmann::json& value);

// Each takes "state lock" (a poisoned lock ends the process with "state lock poisoned"), applies
// its change and, when isConnected, currentScene, isRecording or isStreaming changed, broadcasts
// {"type":"state.patch","state":{"obs":...}} after releasing the lock. isConfigured alone sends
// nothing.
void mark_obs_configured(const server::AppState& state);
void mark_obs_connected(const server::AppState& state);
void mark_obs_disconnected(const server::AppState& state);
void set_obs_scene(const server::AppState& state, const std::string& scene);
void store_obs_state(const server::AppState& state, bool recording);
void set_obs_streaming(const server::AppState& state, bool streaming);

// The snapshot's starting part: not configured, not connected, no scene.
std::shared_ptr<const server::SnapshotContributor> obs_snapshot_part();

}  // namespace korvanet::obs
