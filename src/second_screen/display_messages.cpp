#include "second_screen/display_messages.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "cable/android_transport.hpp"
#include "common/diagnostics.hpp"
#include "second_screen/session_manager.hpp"
#include "second_screen/touch_input.hpp"

namespace korvanet::second_screen {

using nlohmann::json;

namespace {

using boost::asio::awaitable;
using server::AppState;
using server::HandlerContext;

const char* const kNoLongerActive = "Second Screen session is no longer active";

json display_answer(const std::string& token, json members) {
  members["type"] = "display.status";
  members["targetToken"] = token;
  return members;
}

json state_json(const SecondScreenStatus& status) { return json(second_screen_status_json(status)); }

awaitable<void> display_status(HandlerContext context) {
  const auto status = second_screen_session_status(context.token);
  broadcast_message(context.app_state, display_answer(context.token, {{"active", status && status->is_active},
                                                                      {"state", status ? state_json(*status) : json()},
                                                                      {"usbOnly", true}}));
  co_return;
}

awaitable<void> start_action(const AppState& app, const std::string& token, const json& message) {
  auto request = display_control_start_request(message);
  // The start waits for the monitor (seconds): on the blocking pool, holding no lock a touch or a
  // status read needs.
  auto starting = server::run_blocking([token, request] { return start_second_screen(token, request); });
  auto started = co_await std::move(starting);
  if (!started) {
    log_line("[sablecrest] Second Screen start failed for connected USB device: " + started.error());
    const bool limit = started.error().find("up to") != std::string::npos;
    broadcast_message(app, display_answer(token, {{"active", false},
                                                  {"error", limit ? "display_limit_reached" : "display_start_failed"},
                                                  {"message", started.error()}}));
    co_return;
  }
  broadcast_message(app, display_answer(token, {{"active", true}, {"state", state_json(*started)}}));
  broadcast_display_status(app);
}

awaitable<void> display_control(HandlerContext context) {
  const AppState& app = context.app_state;
  const std::string& token = context.token;
  if (!context.from_cable) {
    broadcast_message(app, display_answer(token, {{"active", false},
                                                  {"error", "usb_required"},
                                                  {"message", "Second Screen supports USB connections only."}}));
    co_return;
  }
  const auto action_it = context.message.find("action");
  if (action_it == context.message.end() || !action_it->is_string()) co_return;
  const std::string action = action_it->get<std::string>();
  if (action == "start") {
    auto starting = start_action(app, token, context.message);
    co_await std::move(starting);
  } else if (action == "stop") {
    auto stopping = server::run_blocking([token] { return stop_second_screen_session(token); });
    (void)co_await std::move(stopping);
    broadcast_message(app, display_answer(token, {{"active", false}}));
    broadcast_display_status(app);
  } else if (action == "refresh") {
    auto refreshing = server::run_blocking([token] { return refresh_second_screen_video(token); });
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) {
      log_line("[sablecrest] Second Screen video refresh failed: " + refreshed.error());
      co_return;
    }
    broadcast_message(
        app, display_answer(token, {{"active", true}, {"action", "refresh"}, {"state", state_json(*refreshed)}}));
  } else if (action == "position") {
    const auto status = second_screen_session_status(token);
    if (!status) co_return;
    const auto [x, y] = display_position(context.message, status->logical_width, status->logical_height);
    (void)set_second_screen_position(token, x, y);
    const auto after = second_screen_session_status(token).value_or(SecondScreenStatus{});
    broadcast_message(app, display_answer(token, {{"action", "position"},
                                                  {"originX", x},
                                                  {"originY", y},
                                                  {"active", after.is_active},
                                                  {"state", state_json(after)}}));
    broadcast_display_status(app);
  }
}

// Over the network only: the Android cable watcher switches attached devices into accessory mode
// for a while. Over a cable the type is not handled here.
awaitable<void> display_usb_request(HandlerContext context) {
  cable::request_android_accessory_for_second_screen(context.app_state);
  co_return;
}

class SecondScreenCableRelease final : public server::DeviceObserver {
 public:
  void on_cable_released(const AppState& state, const std::string& token) const override {
    auto session = find_second_screen_session(token);
    if (!session) return;
    // Only the session seen now ends: a start that follows a new hello keeps its own.
    auto job = [app = server::clone_app_state(state), token, session] {
      if (!stop_second_screen_session_if(token, session)) return;
      broadcast_message(app, display_answer(token, {{"active", false}, {"reason", "usb_disconnected"}}));
      broadcast_display_status(app);
    };
    if (auto* runtime = server::Runtime::current_or_null()) {
      runtime->post_blocking(std::move(job));
    } else {
      job();
    }
  }
  // Its connections close and no cable end follows, so nothing else would let go of a drag.
  void on_revoked(const AppState&, const std::string& token) const override {
    if (auto session = find_second_screen_session(token)) release_held_touch(*session);
  }
};

bridge::Answer session_list_answer(const bridge::CallContext& call) {
  auto list = collect_second_screen_statuses(call.pairing().app);
  if (!list) return fail(list.error());
  return std::move(*list);
}

}  // namespace

DisplayStartRequest display_control_start_request(const json& message) {
  auto request = display_start_request(message);
  if ((request.orientation == "portrait" && request.width > request.height) ||
      (request.orientation == "landscape" && request.width < request.height)) {
    std::swap(request.width, request.height);
  }
  return request;
}

std::pair<std::int32_t, std::int32_t> display_position(const json& message, std::uint32_t logical_width,
                                                       std::uint32_t logical_height) {
  const std::int64_t w = logical_width == 0 ? 1366 : logical_width;
  const std::int64_t h = logical_height == 0 ? 1024 : logical_height;
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  std::string side = "below";
  if (auto it = message.find("arrangement"); it != message.end() && it->is_string()) side = it->get<std::string>();
  std::pair<std::int32_t, std::int32_t> origin{0, 1080};
  if (side == "above") {
    origin = {0, clamp(-h)};
  } else if (side == "left") {
    origin = {clamp(-w), 0};
  } else if (side == "right") {
    origin = {1920, 0};
  }
  if (auto x = int32_member(message, "originX")) origin.first = *x;
  if (auto y = int32_member(message, "originY")) origin.second = *y;
  return origin;
}

Result<nlohmann::ordered_json> collect_second_screen_statuses(const AppState& state) {
  const auto listed = list_second_screen_sessions();
  json entries = json::array();
  auto guard = state.state->lock();
  if (!guard) return fail(guard.error());
  const auto& devices = (*guard)->paired_devices;
  for (const auto& entry : listed) {
    json item = {{"sessionId", entry.session_id}, {"state", state_json(entry.status)}};
    if (auto it = devices.find(entry.key); it != devices.end()) {
      item["deviceId"] = it->second.id;
      item["deviceName"] = it->second.name;
      item["platform"] = it->second.platform;
    } else {
      item["deviceId"] = nullptr;
      item["deviceName"] = entry.status.device_model.value_or("USB display");
      item["platform"] = nullptr;
    }
    entries.push_back(std::move(item));
  }
  return nlohmann::ordered_json(entries);
}

void broadcast_display_status(const AppState& state) {
  auto list = collect_second_screen_statuses(state);
  if (!list) {
    log_line(list.error());
    return;
  }
  const json sessions(*list);
  broadcast_message(state, {{"type", "display.status"},
                            {"desktopOnly", true},
                            {"active", !sessions.empty()},
                            {"sessions", sessions},
                            {"maxDisplays", kMaxSecondScreenSessions},
                            {"usbOnly", true}});
}

bool stop_second_screen_for_device(const AppState& state, const std::string& key) {
  if (!stop_second_screen_session(key)) return false;
  broadcast_message(state, display_answer(key, {{"active", false}, {"reason", "stopped_from_desktop"}}));
  broadcast_display_status(state);
  return true;
}

Result<SecondScreenStatus> apply_second_screen_mode(const AppState& state, const std::string& key,
                                                    const std::string& mode) {
  auto changed = change_second_screen_mode(key, mode);
  if (!changed) return changed;
  broadcast_message(state, display_answer(key, {{"active", true}, {"state", state_json(*changed)}}));
  broadcast_display_status(state);
  return changed;
}

void install_display_message_handlers(server::Dispatcher& dispatcher) {
  dispatcher.install("display.status", display_status);
  dispatcher.install("display.control", display_control);
  dispatcher.install("display.usb.request", display_usb_request);
}

std::shared_ptr<const server::DeviceObserver> second_screen_cable_release() {
  return std::make_shared<SecondScreenCableRelease>();
}

void add_display_commands(bridge::CommandBodies& bodies) {
  bodies.set("second_screen_status", bridge::SyncBody(session_list_answer));
  bodies.set("stop_second_screen", bridge::SyncBody([](const bridge::CallContext& call) -> bridge::Answer {
               auto key = find_second_screen_session_key(call.text("sessionId"));
               if (!key || !stop_second_screen_for_device(call.pairing().app, *key)) return fail(kNoLongerActive);
               return session_list_answer(call);
             }));
  bodies.set("configure_second_screen_mode", bridge::SyncBody([](const bridge::CallContext& call) -> bridge::Answer {
               auto key = find_second_screen_session_key(call.text("sessionId"));
               if (!key) return fail(kNoLongerActive);
               if (auto changed = apply_second_screen_mode(call.pairing().app, *key, call.text("mode")); !changed) {
                 return fail(changed.error());
               }
               return session_list_answer(call);
             }));
}

}  // namespace korvanet::second_screen
