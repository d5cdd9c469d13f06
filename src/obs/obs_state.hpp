// OBS's state as devices see it: the "obs" part of the state snapshot and of state patches. It
// lives in the snapshot behind "state lock"; only the six setters below change it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/companion_state.hpp"
#include "hub/extensions.hpp"

namespace korvanet::obs {

// The longest scene name taken from OBS, in bytes; names people give scenes are far shorter.
inline constexpr std::size_t kObsNameLimit = 4096;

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
// A scene name longer than kObsNameLimit bytes is not kept: the scene counts as unknown
// (currentScene left out) until OBS names one within the bound.
void set_obs_scene(const server::AppState& state, const std::string& scene);
void store_obs_state(const server::AppState& state, bool recording);
void set_obs_streaming(const server::AppState& state, bool streaming);

// Changes OBS reports faster than this reach devices as one patch with the newest state, sent when
// the interval ends; a change after a quiet interval is sent at once. A tenth of a second is
// below what a person notices on a scene or recording badge, and a flood of OBS events then costs
// each device at most ten patches a second, far from filling its broadcast queue.
inline constexpr std::chrono::milliseconds kObsPatchInterval{100};

// The coalescing of "obs" patches, one per process in the subsystems (the OBS client provides it
// when it starts). Without it each change is broadcast at once.
class ObsPatchGate {
 public:
  // Called after a change that devices are told of, with the state lock released: the patch sent
  // carries the state of the moment it goes out.
  void changed(const server::AppState& state);

 private:
  server::PatchGate gate_{kObsPatchInterval};
};

// The snapshot's starting part: not configured, not connected, no scene.
std::shared_ptr<const server::SnapshotContributor> obs_snapshot_part();

}  // namespace korvanet::obs
