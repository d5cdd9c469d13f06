#include "second_screen/session_manager.hpp"

#include <set>

#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/text_rules.hpp"
#include "second_screen/display_controller.hpp"
#include "second_screen/display_extent.hpp"
#include "second_screen/display_layout.hpp"
#include "second_screen/display_records.hpp"
#include "second_screen/video_streamer.hpp"

namespace korvanet::second_screen {

namespace {

constexpr std::uint32_t kVirtualDisplayIds[] = {kFirstVirtualDisplayId, kSecondVirtualDisplayId};

// Serialises the operations that change which sessions and monitors exist.
Guarded<int>& start_lock() {
  static auto* lock = new Guarded<int>("Display start");  // never destroyed, like the manager
  return *lock;
}

std::set<std::uint32_t> displays_in_use(const SessionMap& sessions) {
  std::set<std::uint32_t> used;
  for (const auto& [key, session] : sessions) {
    if (auto id = status_snapshot(*session).display_id) used.insert(*id);
  }
  return used;
}

std::optional<std::set<std::uint32_t>> displays_in_use() {
  auto sessions = second_screen_sessions().sessions.lock();
  if (!sessions) return std::nullopt;
  return displays_in_use(**sessions);
}

void detach_unused_displays(std::optional<std::uint32_t> keep, const DisplayHost& host) {
  auto used = displays_in_use();
  if (!used) return;
  for (auto id : kVirtualDisplayIds) {
    if (keep == id || used->contains(id)) continue;
    if (auto detached = detach_virtual_display(id, host); !detached) log_line("[Korvanet] " + detached.error());
  }
}

std::optional<SecondScreenStatus> stop_session(const std::string& key, const DisplaySession* expected,
                                               const DisplayHost& host) {
  auto serial = start_lock().lock();  // a poisoned one still lets the stop run
  std::shared_ptr<DisplaySession> session;
  std::size_t remaining = 0;
  {
    auto sessions = second_screen_sessions().sessions.lock();
    if (!sessions) return std::nullopt;
    auto it = (*sessions)->find(key);
    if (it == (*sessions)->end() || (expected != nullptr && it->second.get() != expected)) return std::nullopt;
    session = std::move(it->second);
    (*sessions)->erase(it);
    remaining = (*sessions)->size();
  }
  const auto display_id = status_snapshot(*session).display_id;
  restore_primary_display(*session, host);
  if (remaining == 0) {
    stop_display_controller(host);
  } else if (display_id) {
    if (auto detached = detach_virtual_display(*display_id, host); !detached)
      log_line("[Korvanet] " + detached.error());
  }
  return status_snapshot(*session);
}

// A new extended display whose start left out its origin is placed centred under the lowest live
// extended display (a member the start gave is kept), as a device's "position" places it: the
// origin is recorded, the monitor stays where it was attached.
void place_under_extended_displays(DisplaySession& session, const DisplayStartRequest& request) {
  const auto status = status_snapshot(session);
  if (!status.is_active || status.display_mode != "extended") return;
  std::optional<DisplayExtent> below;
  {
    auto sessions = second_screen_sessions().sessions.lock();
    if (!sessions) return;
    below = lowest_extended_display(**sessions);
  }
  auto [x, y] = display_origin_below(
      below, new_display_logical_width(request.logical_width, request.width, request.scale_factor));
  if (request.origin_x) x = *request.origin_x;
  if (request.origin_y) y = *request.origin_y;
  store_session_position(session, x, y);
}

}  // namespace

std::shared_ptr<DisplaySession> find_second_screen_session(const std::string& key) {
  auto sessions = second_screen_sessions().sessions.lock();
  if (!sessions) return nullptr;
  auto it = (*sessions)->find(key);
  return it == (*sessions)->end() ? nullptr : it->second;
}

Status detach_virtual_display(std::uint32_t display_id, const DisplayHost& host) {
  auto monitor = enumerate_displays(display_id, *host.displays);
  if (!monitor) return {};
  if (monitor->primary) return fail("Cannot detach a Windows primary display");
  const platform::DisplayMode detached{0, 0, 0, 0, 0, 0};
  if (auto result = host.displays->change_display_settings(monitor->device_name, detached, 0); result != 0) {
    return fail("Windows could not detach " + monitor->device_name + " after Second Screen ended (" +
                std::to_string(result) + ")");
  }
  return {};
}

Result<SecondScreenStatus> start_second_screen(const std::string& key, const DisplayStartRequest& request,
                                               const DisplayHost& host) {
  if (trim_white_space(key).empty()) return fail("Second screen session requires a USB device token");
  auto serial = start_lock().lock();
  if (!serial) return fail(serial.error());
  auto& manager = second_screen_sessions();
  std::shared_ptr<DisplaySession> earlier;
  {
    auto sessions = manager.sessions.lock();
    if (!sessions) return fail(sessions.error());
    if (auto it = (*sessions)->find(key); it != (*sessions)->end()) {
      earlier = std::move(it->second);
      (*sessions)->erase(it);
    }
  }
  // The controller keeps running and the monitor stays; unused monitors go after the start.
  if (earlier) restore_primary_display(*earlier, host);
  earlier.reset();

  auto session = new_display_session();
  {
    auto sessions = manager.sessions.lock();
    if (!sessions) return fail(sessions.error());
    if ((*sessions)->size() > kMaxSecondScreenSessions - 1) {
      return fail("Korvanet supports up to " + std::to_string(kMaxSecondScreenSessions) + " simultaneous USB displays");
    }
    const auto used = displays_in_use(**sessions);
    std::optional<std::uint32_t> free_id;
    for (auto id : kVirtualDisplayIds) {
      if (!used.contains(id)) {
        free_id = id;
        break;
      }
    }
    if (!free_id) return fail("This experimental Windows display driver supports two simultaneous Second Screens");
    session->display_id.store(*free_id);
  }
  session->session_id = new_uuid_v4();
  {
    auto shared = manager.video_broadcaster.lock();
    if (!shared) return fail(shared.error());
    if (**shared) set_session_broadcaster(*session, forward_video_packet(key));
  }
  if (auto started = start_second_screen_session(*session, request, host); !started) return fail(started.error());
  if (!request.origin_x || !request.origin_y) place_under_extended_displays(*session, request);

  const auto status = status_snapshot(*session);
  detach_unused_displays(status.display_id, host);
  {
    auto sessions = manager.sessions.lock();
    if (!sessions) {
      restore_primary_display(*session, host);
      return fail(sessions.error());
    }
    (**sessions)[key] = session;
  }
  return status;
}

std::optional<SecondScreenStatus> stop_second_screen_session(const std::string& key, const DisplayHost& host) {
  return stop_session(key, nullptr, host);
}

std::optional<SecondScreenStatus> stop_second_screen_session_if(const std::string& key,
                                                                const std::shared_ptr<DisplaySession>& session,
                                                                const DisplayHost& host) {
  if (!session) return std::nullopt;
  return stop_session(key, session.get(), host);
}

Result<SecondScreenStatus> refresh_second_screen_video(const std::string& key, const DisplayHost& host) {
  std::shared_ptr<DisplaySession> session;
  {
    auto sessions = second_screen_sessions().sessions.lock();
    if (!sessions) return fail(sessions.error());
    auto it = (*sessions)->find(key);
    if (it == (*sessions)->end()) return fail("Second Screen session is no longer active");
    session = it->second;
  }
  auto last = session->last_refresh.lock();
  if (!last) return fail(last.error());
  const auto status = status_snapshot(*session);
  if (!status.is_active) return fail("Second Screen is no longer active");
  const auto now = std::chrono::steady_clock::now();
  if (**last && now - ***last < kRefreshInterval) return status;
  const std::uint32_t display_id = status.display_mode == "mirror" ? kPrimaryDisplayId : session->display_id.load();
  auto monitor = enumerate_displays(display_id, *host.displays);
  if (!monitor) return fail("Second Screen capture display is unavailable");
  std::shared_ptr<const SessionVideoSink> sink;
  {
    auto guard = session->broadcaster.lock();
    if (!guard) return fail(guard.error());
    sink = **guard;
  }
  if (!sink) return fail("Second Screen video is unavailable");
  if (auto started = start_video_streamer(session->streamer, display_id, status.width, status.height, status.framerate,
                                          monitor->x, monitor->y, std::move(sink));
      !started) {
    return fail(started.error());
  }
  **last = now;
  return status;
}

bool set_second_screen_position(const std::string& key, std::int32_t x, std::int32_t y) {
  auto session = find_second_screen_session(key);
  if (!session) return false;
  store_session_position(*session, x, y);
  return true;
}

Result<SecondScreenStatus> change_second_screen_mode(const std::string& key, const std::string& mode,
                                                     const DisplayHost& host) {
  auto serial = start_lock().lock();
  if (!serial) return fail(serial.error());
  // One reading of the mode for the rule and the switch: " primary" is "primary" for both.
  const std::string word = display_mode_word(mode);
  std::shared_ptr<DisplaySession> session;
  {
    auto sessions = second_screen_sessions().sessions.lock();
    if (!sessions) return fail(sessions.error());
    if (word == "primary") {
      for (const auto& [other_key, other] : **sessions) {
        if (other_key != key && status_snapshot(*other).display_mode == "primary") {
          return fail("Only one Korvanet display can be the Windows primary monitor");
        }
      }
    }
    auto it = (*sessions)->find(key);
    if (it == (*sessions)->end()) return fail("Second Screen session is no longer active");
    session = it->second;
  }
  return apply_display_mode(*session, word, host);
}

void shutdown_second_screen(const DisplayHost& host) {
  auto serial = start_lock().lock();  // a poisoned one still lets the clean-up run
  SessionMap taken;
  if (auto sessions = second_screen_sessions().sessions.lock()) taken.swap(**sessions);
  for (auto& [key, session] : taken) restore_primary_display(*session, host);
  stop_display_controller(host);
}

}  // namespace korvanet::second_screen
