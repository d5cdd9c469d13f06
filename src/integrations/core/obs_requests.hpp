// The OBS client's request queue, as the deck sees it: an OBS deck action becomes one request
// queued for the client, which carries it out when it is connected. The client installs its queue
// when it starts; until then OBS actions fail.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/queue.hpp"
#include "common/result.hpp"

namespace korvanet::integrations {

struct ObsRequest {
  enum class Kind { toggle_record, toggle_stream, set_scene, toggle_source, toggle_mute };
  Kind kind = Kind::toggle_record;
  std::string scene_name;   // set_scene, toggle_source
  std::string source_name;  // toggle_source
  std::string input_name;   // toggle_mute
  bool operator==(const ObsRequest&) const = default;
};

// The slot of the queue the OBS client serves, owned by the companion state (AppState::obs_requests).
// Callable from any thread.
class ObsRequestQueue {
 public:
  // Replaces an earlier queue. An empty sender uninstalls it.
  void install(QueueSender<ObsRequest> queue);
  // Queues the request of an "obs_*" deck action without waiting for OBS; names go as stored.
  Status queue_action(const nlohmann::json& action) const;

 private:
  mutable std::mutex mutex_;
  QueueSender<ObsRequest> queue_;
};

}  // namespace korvanet::integrations
