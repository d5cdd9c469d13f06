#include "second_screen/session_records.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace korvanet::second_screen {

using nlohmann::ordered_json;

ordered_json second_screen_status_json(const SecondScreenStatus& s) {
  ordered_json out = ordered_json::object();
  out["isActive"] = s.is_active;
  out["displayId"] = s.display_id ? ordered_json(*s.display_id) : ordered_json(nullptr);
  out["originX"] = s.origin_x;
  out["originY"] = s.origin_y;
  out["width"] = s.width;
  out["height"] = s.height;
  out["logicalWidth"] = s.logical_width;
  out["logicalHeight"] = s.logical_height;
  out["scaleFactor"] = s.scale_factor;
  out["framerate"] = s.framerate;
  out["orientation"] = s.orientation;
  out["displayMode"] = s.display_mode;
  out["canExtend"] = s.can_extend;
  out["deviceModel"] = s.device_model ? ordered_json(*s.device_model) : ordered_json(nullptr);
  out["framesCaptured"] = s.frames_captured;
  out["touchEventsProcessed"] = s.touch_events_processed;
  out["scrollEventsProcessed"] = s.scroll_events_processed;
  out["lastPressure"] = s.last_pressure;
  out["isMouseDown"] = s.is_mouse_down;
  if (s.video_error) out["videoError"] = *s.video_error;
  return out;
}

bool VideoTrouble::report(std::string reason) {
  std::lock_guard lock(mutex_);
  const bool news = reason_ != reason;
  reason_ = std::move(reason);
  set_.store(true);
  return news;
}

std::optional<std::string> VideoTrouble::clear() {
  if (!set_.load()) return std::nullopt;
  std::lock_guard lock(mutex_);
  set_.store(false);
  return std::exchange(reason_, std::nullopt);
}

std::optional<std::string> VideoTrouble::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

namespace {

std::optional<std::uint32_t> u32_member(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> text_member(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::int32_t> int32_member(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

DisplayStartRequest display_start_request(const nlohmann::json& message) {
  DisplayStartRequest request;
  if (!message.is_object()) return request;
  request.orientation = text_member(message, "orientation");
  request.device_model = text_member(message, "deviceModel");
  if (auto it = message.find("scaleFactor"); it != message.end() && it->is_number()) {
    request.scale_factor = it->get<double>();
  }
  request.width = u32_member(message, "width").value_or(request.width);
  request.height = u32_member(message, "height").value_or(request.height);
  request.framerate = u32_member(message, "framerate").value_or(request.framerate);
  auto cursor = message.find("separateCursor");
  request.separate_cursor = cursor != message.end() && cursor->is_boolean() && cursor->get<bool>();
  request.origin_x = int32_member(message, "originX");
  request.origin_y = int32_member(message, "originY");
  request.logical_width = u32_member(message, "logicalWidth");
  return request;
}

std::shared_ptr<DisplaySession> new_display_session() { return std::make_shared<DisplaySession>(); }

SecondScreenManager& second_screen_sessions() {
  // Never destroyed: capture and input threads may still look sessions up while the process exits.
  static auto* manager = new SecondScreenManager;
  return *manager;
}

SecondScreenStatus status_snapshot(DisplaySession& session) {
  SecondScreenStatus snapshot;
  {
    auto status = session.status.lock();
    if (!status) return {};
    snapshot = **status;
  }
  if (snapshot.is_active) snapshot.video_error = session.streamer.trouble->reason();
  return snapshot;
}

std::size_t second_screen_session_count() {
  auto sessions = second_screen_sessions().sessions.lock();
  return sessions ? (*sessions)->size() : 0;
}

std::optional<SecondScreenStatus> second_screen_session_status(const std::string& key) {
  auto sessions = second_screen_sessions().sessions.lock();
  if (!sessions) return std::nullopt;
  auto it = (*sessions)->find(key);
  if (it == (*sessions)->end()) return std::nullopt;
  return status_snapshot(*it->second);
}

std::vector<ListedSession> list_second_screen_sessions() {
  std::vector<ListedSession> list;
  {
    auto sessions = second_screen_sessions().sessions.lock();
    if (!sessions) return list;
    for (const auto& [key, session] : **sessions) list.push_back({status_snapshot(*session), key, session->session_id});
  }
  std::sort(list.begin(), list.end(), [](const ListedSession& a, const ListedSession& b) {
    return std::tie(a.status.origin_x, a.status.origin_y, a.key) <
           std::tie(b.status.origin_x, b.status.origin_y, b.key);
  });
  return list;
}

std::optional<std::string> find_second_screen_session_key(const std::string& session_id) {
  auto sessions = second_screen_sessions().sessions.lock();
  if (!sessions) return std::nullopt;
  for (const auto& [key, session] : **sessions) {
    if (session->session_id == session_id) return key;
  }
  return std::nullopt;
}

void set_video_broadcaster(std::shared_ptr<const VideoSink> sink) {
  auto slot = second_screen_sessions().video_broadcaster.lock();
  if (!slot) return;
  **slot = std::move(sink);
}

void set_session_broadcaster(DisplaySession& session, std::shared_ptr<const SessionVideoSink> sink) {
  auto slot = session.broadcaster.lock();
  if (!slot) return;
  **slot = std::move(sink);
}

std::shared_ptr<const SessionVideoSink> forward_video_packet(std::string key) {
  return std::make_shared<const SessionVideoSink>([key = std::move(key)](SharedBytes packet) {
    std::shared_ptr<const VideoSink> shared;
    {
      auto slot = second_screen_sessions().video_broadcaster.lock();
      if (!slot) return;
      shared = **slot;
    }
    if (shared && *shared) (*shared)(std::string(key), std::move(packet));
  });
}

std::shared_ptr<const VideoSink> binary_route_video_sink(const server::AppState& state) {
  // Holds the route registry only, not the whole state, so the process-wide manager keeps no
  // workers alive.
  return std::make_shared<const VideoSink>([routes = state.binary_routes](const std::string& key, SharedBytes packet) {
    std::optional<BroadcastSender<SharedBytes>> sender;
    {
      auto table = routes->lock();
      if (!table) return;
      auto it = (*table)->find(key);
      if (it == (*table)->end()) return;
      sender = it->second;  // sent outside the lock
    }
    sender->send(std::move(packet));
  });
}

}  // namespace korvanet::second_screen
