#include "second_screen/display_layout.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "common/text_rules.hpp"
#include "second_screen/touch_input.hpp"
#include "second_screen/video_streamer.hpp"

namespace korvanet::second_screen {

namespace {

constexpr std::uint32_t kStageFlags = platform::kChangeUpdateRegistry | platform::kChangeNoReset;

bool is_virtual_label(const std::string& label) { return ascii_lower(label).find("korvanet") != std::string::npos; }

}  // namespace

void run_display_switch_extend(const DisplayHost& host) {
  (void)host.tools->run_and_wait("DisplaySwitch.exe", {"/extend"});  // its result does not matter
}

Status apply_display_layout(const std::vector<LayoutEntry>& layout, const DisplayHost& host) {
  if (layout.empty()) return fail("Windows reported no active displays");
  if (std::count_if(layout.begin(), layout.end(), [](const LayoutEntry& e) { return e.primary; }) != 1) {
    return fail("Windows display layout must contain exactly one primary monitor");
  }
  std::vector<platform::DisplayMode> modes;
  for (const auto& entry : layout) {
    auto mode = host.displays->display_mode(entry.device_name, platform::kCurrentDisplayMode);
    if (!mode) return fail("Windows could not read the current mode for " + entry.device_name);
    mode->x = entry.x;
    mode->y = entry.y;
    modes.push_back(*mode);
  }
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const auto flags = kStageFlags | (layout[i].primary ? platform::kChangeSetPrimary : 0u);
    if (auto result = host.displays->change_display_settings(layout[i].device_name, modes[i], flags); result != 0) {
      return fail("Windows could not stage the requested layout for " + layout[i].device_name + " (" +
                  std::to_string(result) + ")");
    }
  }
  if (auto result = host.displays->change_display_settings(std::nullopt, std::nullopt, 0); result != 0) {
    return fail("Windows could not apply the requested display layout (" + std::to_string(result) + ")");
  }
  return {};
}

std::vector<LayoutEntry> current_display_layout(const std::vector<DisplayRecord>& records) {
  std::vector<LayoutEntry> layout;
  for (const auto& r : records) layout.push_back({r.device_name, r.x, r.y, r.primary});
  return layout;
}

Result<std::vector<LayoutEntry>> layout_with_primary(const std::string& device_name, const DisplayHost& host) {
  auto records = list_display_records(*host.displays);
  if (std::none_of(records.begin(), records.end(),
                   [&](const DisplayRecord& r) { return r.device_name == device_name; })) {
    return fail("Windows display " + device_name + " is no longer active");
  }
  std::stable_sort(records.begin(), records.end(), [&](const DisplayRecord& a, const DisplayRecord& b) {
    return std::make_tuple(a.device_name != device_name, !a.primary, a.x, a.y) <
           std::make_tuple(b.device_name != device_name, !b.primary, b.x, b.y);
  });
  std::vector<LayoutEntry> layout;
  std::int64_t running = 0;
  for (const auto& r : records) {
    layout.push_back({r.device_name, static_cast<std::int32_t>(running), 0, r.device_name == device_name});
    running = std::min<std::int64_t>(running + r.width, std::numeric_limits<std::int32_t>::max());
  }
  return layout;
}

Status make_physical_monitor_primary(DisplaySession& session, const DisplayHost& host) {
  const auto records = list_display_records(*host.displays);
  auto physical =
      std::find_if(records.begin(), records.end(), [](const DisplayRecord& r) { return !is_virtual_label(r.label); });
  if (physical == records.end()) return fail("Windows physical monitor is not active");
  if (physical->primary) {
    if (auto saved = session.saved_layout.lock()) **saved = std::nullopt;
    return {};
  }
  std::optional<SavedLayout> saved;
  if (auto guard = session.saved_layout.lock()) saved = **guard;
  std::vector<LayoutEntry> layout;
  const bool saved_fits = saved && std::any_of(saved->begin(), saved->end(), [&](const LayoutEntry& e) {
                            return e.primary && e.device_name == physical->device_name;
                          });
  if (saved_fits) {
    layout = *saved;
  } else {
    auto row = layout_with_primary(physical->device_name, host);
    if (!row) return fail(row.error());
    layout = std::move(*row);
  }
  if (auto applied = apply_display_layout(layout, host); !applied) return applied;
  if (auto guard = session.saved_layout.lock()) **guard = std::nullopt;
  return {};
}

std::string display_mode_word(std::string_view mode) { return ascii_lower(trim_white_space(mode)); }

Result<SecondScreenStatus> apply_display_mode(DisplaySession& session, const std::string& requested,
                                              const DisplayHost& host) {
  const std::string mode = display_mode_word(requested);
  if (mode != "extended" && mode != "primary" && mode != "mirror") {
    return fail("Display mode must be extended, primary, or mirror");
  }
  const SecondScreenStatus before = status_snapshot(session);
  if (!before.is_active) return fail("Second Screen session is no longer active");
  if (!before.can_extend) {
    if (mode == "mirror") return before;
    return fail(
        "Extended and Primary modes require the Windows display driver. This session mirrors your current display "
        "without a driver. After driver setup, stop and reopen Second Screen.");
  }
  const std::uint32_t own_id = session.display_id.load();
  std::uint32_t display_id = own_id;
  if (mode == "primary") {
    run_display_switch_extend(host);
    host.wait(kDisplaySwitchSettle);
    auto monitor = enumerate_displays(own_id, *host.displays);
    if (!monitor) return fail("Korvanet virtual display is not active");
    if (auto saved = session.saved_layout.lock(); saved && !**saved) {
      **saved = current_display_layout(list_display_records(*host.displays));
    }
    auto layout = layout_with_primary(monitor->device_name, host);
    if (!layout) return fail(layout.error());
    if (auto applied = apply_display_layout(*layout, host); !applied) return fail(applied.error());
    host.wait(kPrimarySettle);
  } else {
    if (auto restored = make_physical_monitor_primary(session, host); !restored) return fail(restored.error());
    host.wait(kPrimarySettle);
    if (mode == "mirror") display_id = kPrimaryDisplayId;
  }
  auto monitor = enumerate_displays(display_id, *host.displays);
  if (!monitor) {
    return fail(mode == "extended" ? "Korvanet virtual display is not active in Windows Display Settings"
                                   : "Windows primary display is not available");
  }
  SecondScreenStatus status;
  {
    auto guard = session.status.lock();
    if (!guard) return fail(guard.error());
    auto& s = **guard;
    s.display_mode = mode;
    s.origin_x = monitor->x;
    s.origin_y = monitor->y;
    s.logical_width = monitor->width;
    s.logical_height = monitor->height;
    status = s;
  }
  focus_second_screen_cursor(session, host.touch_desktop());
  std::shared_ptr<const SessionVideoSink> shared;
  {
    auto sink = session.broadcaster.lock();
    if (!sink) return fail("Display broadcaster lock poisoned");
    shared = **sink;
  }
  if (shared) {
    if (auto started = start_video_streamer(session.streamer, display_id, status.width, status.height, status.framerate,
                                            monitor->x, monitor->y, std::move(shared));
        !started) {
      log_line("[Korvanet] " + started.error());
    }
  }
  return status;
}

void restore_primary_display(DisplaySession& session, const DisplayHost& host) {
  // A button the device's touch holds goes up first: a drag never outlives its session.
  release_held_touch(session, host.touch_desktop());
  stop_video_streamer(session.streamer);
  bool was_primary = false;
  if (auto status = session.status.lock()) was_primary = (*status)->display_mode == "primary";
  if (was_primary) {
    if (auto restored = make_physical_monitor_primary(session, host); !restored) {
      log_line("[Korvanet] Could not restore the physical primary display: " + restored.error());
    }
  }
  // Dropping the record closes a directly started controller's handles; the program keeps running.
  if (auto controller = session.controller.lock()) **controller = std::nullopt;
  if (auto status = session.status.lock()) {
    (*status)->is_active = false;
    (*status)->display_id = std::nullopt;
    (*status)->is_mouse_down = false;
  }
  if (auto position = session.position.lock()) **position = std::nullopt;
}

void recover_primary_display(const DisplayHost& host) {
  auto first = enumerate_displays(kFirstVirtualDisplayId, *host.displays);
  if (!first || !first->primary) return;
  auto session = new_display_session();
  if (auto restored = make_physical_monitor_primary(*session, host); !restored) {
    log_line("[Korvanet] Could not recover the physical primary display: " + restored.error());
  }
}

void store_session_position(DisplaySession& session, std::int32_t x, std::int32_t y) {
  if (auto position = session.position.lock()) **position = std::make_pair(x, y);
  if (auto status = session.status.lock(); status && (*status)->display_mode == "extended") {
    (*status)->origin_x = x;
    (*status)->origin_y = y;
  }
}

std::optional<std::pair<std::int32_t, std::int32_t>> read_session_position(DisplaySession& session) {
  auto position = session.position.lock();
  if (!position) return std::nullopt;
  return **position;
}

}  // namespace korvanet::second_screen
