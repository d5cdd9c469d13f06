#include "integrations/core/obs_requests.hpp"

namespace korvanet::integrations {

namespace {

Result<std::string> required_name(const nlohmann::json& action, const char* member, const char* type) {
  const auto it = action.find(member);
  if (it == action.end() || !it->is_string()) return fail(std::string("Missing ") + member + " in " + type);
  return it->get<std::string>();
}

Result<ObsRequest> request_for(const nlohmann::json& action) {
  const auto type_it = action.is_object() ? action.find("type") : action.end();
  const std::string type = type_it != action.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  using K = ObsRequest::Kind;
  if (type == "obs_record_toggle") return ObsRequest{K::toggle_record, {}, {}, {}};
  if (type == "obs_stream_toggle") return ObsRequest{K::toggle_stream, {}, {}, {}};
  if (type == "obs_scene_switch") {
    auto scene = required_name(action, "sceneName", "obs_scene_switch");
    if (!scene) return fail(scene.error());
    return ObsRequest{K::set_scene, std::move(*scene), {}, {}};
  }
  if (type == "obs_source_toggle") {
    auto scene = required_name(action, "sceneName", "obs_source_toggle");
    if (!scene) return fail(scene.error());
    auto source = required_name(action, "sourceName", "obs_source_toggle");
    if (!source) return fail(source.error());
    return ObsRequest{K::toggle_source, std::move(*scene), std::move(*source), {}};
  }
  if (type == "obs_mute_toggle") {
    auto input = required_name(action, "inputName", "obs_mute_toggle");
    if (!input) return fail(input.error());
    return ObsRequest{K::toggle_mute, {}, {}, std::move(*input)};
  }
  return fail("Unsupported OBS action: " + type);
}

}  // namespace

void ObsRequestQueue::install(QueueSender<ObsRequest> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

Status ObsRequestQueue::queue_action(const nlohmann::json& action) const {
  auto request = request_for(action);
  if (!request) return fail(request.error());
  std::lock_guard lock(mutex_);
  if (!queue_) return fail("OBS client is not running");
  switch (queue_.try_send(std::move(*request))) {
    case SendOutcome::sent:
      return {};
    case SendOutcome::full:
      return fail("Failed to dispatch OBS action: the request queue is full");
    case SendOutcome::closed:
      break;
  }
  return fail("Failed to dispatch OBS action: the request queue is closed");
}

}  // namespace korvanet::integrations
