#include "second_screen/display_controller.hpp"

#include <cmath>
#include <cstdio>

#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "common/text_rules.hpp"
#include "platform/environment.hpp"
#include "second_screen/display_layout.hpp"
#include "second_screen/touch_input.hpp"
#include "second_screen/video_streamer.hpp"

namespace korvanet::second_screen {

namespace {

// The lookups before which "DisplaySwitch.exe /extend" runs.
constexpr unsigned kDisplaySwitchLookups[] = {0, 10, 25, 50, 85};

bool is_display_switch_lookup(unsigned attempt) {
  for (auto at : kDisplaySwitchLookups) {
    if (at == attempt) return true;
  }
  return false;
}

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", code);
    return std::string("exit code: ") + buffer;
  }
  return "exit code: " + std::to_string(code);
}

struct ControllerLaunch {
  bool task_started = false;
  std::string task_error;  // the task scheduler's standard error, trimmed
  std::optional<std::filesystem::path> controller_path;
  std::unique_ptr<platform::ToolChild> child;
};

Result<ControllerLaunch> start_controller(const DisplayHost& host) {
  ControllerLaunch launch;
  auto task = host.tools->run_and_wait("schtasks.exe", {"/Run", "/TN", kControllerTask});
  if (task) {
    launch.task_started = task->exit_code == 0;
    launch.task_error = std::string(trim_white_space(utf8_lossy(task->standard_error)));
  }
  launch.controller_path = find_display_controller();
  if (launch.task_started) return launch;
  if (!launch.controller_path) {
    return fail(host.packaged_application()
                    ? "Korvanet Second Screen is experimental and requires its separately installed Windows display "
                      "driver. Open the in-app experimental setup guide."
                    : "Korvanet Second Screen is experimental and its display driver or elevated controller is not "
                      "installed. Open the in-app experimental setup guide.");
  }
  auto child = host.tools->start(*launch.controller_path, {"--persistent"});
  if (!child) return fail("Could not start Korvanet display controller: " + child.error());
  launch.child = std::move(*child);
  return launch;
}

void remember_controller(DisplaySession& session, ControllerLaunch& launch) {
  auto slot = session.controller.lock();
  if (!slot) return;  // the child's handles close with `launch`; the program runs on
  **slot = std::nullopt;
  ControllerProcess process;
  if (launch.child) process.child = std::make_shared<ControllerChild>(ControllerChild{std::move(launch.child)});
  process.controller_path = launch.controller_path;
  **slot = std::move(process);
}

std::string early_exit_text(platform::ToolChild& child, std::uint32_t code) {
  std::string output(trim_white_space(utf8_lossy(child.read_standard_error())));
  if (output.empty()) output = std::string(trim_white_space(utf8_lossy(child.read_standard_output())));
  return "Korvanet display controller stopped before its monitor became active (" + exit_status_text(code) + ")" +
         (output.empty() ? "" : ": " + output) + ". Repair Korvanet to restore its elevated display-controller task.";
}

Status give_up_waiting(ControllerLaunch& launch, const DisplayHost& host) {
  if (launch.controller_path) (void)host.tools->run_and_wait(*launch.controller_path, {"--stop"});
  if (launch.child) launch.child->terminate(1);
  if (launch.task_started) {
    std::string list;
    for (const auto& record : list_display_records(*host.displays)) {
      if (!list.empty()) list += "; ";
      list += describe_display(record);
    }
    log_line("[Korvanet] Display controller task started but no Korvanet monitor was selected. Enumerated monitors: " +
             (list.empty() ? std::string("<none>") : list));
    return fail(
        "Windows did not activate the Korvanet virtual monitor. Repair the Korvanet display driver, then retry Second "
        "Screen.");
  }
  const std::string detail = launch.task_error.empty() ? "controller task not installed" : launch.task_error;
  const std::string hint = host.packaged_application()
                               ? "Install the Korvanet Display Driver package from the setup guide."
                               : "Repair the desktop companion installation.";
  return fail("Korvanet could not activate its virtual monitor (" + detail + "). " + hint);
}

Status wait_for_virtual_monitor(DisplaySession& session, ControllerLaunch& launch, const DisplayHost& host) {
  host.wait(kControllerFirstWait);
  const auto display_id = session.display_id.load();
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt >= kMonitorLookups) return give_up_waiting(launch, host);
    if (is_display_switch_lookup(attempt)) run_display_switch_extend(host);
    if (enumerate_displays(display_id, *host.displays)) {
      remember_controller(session, launch);
      return {};
    }
    if (launch.child) {
      if (auto code = launch.child->try_wait()) return fail(early_exit_text(*launch.child, *code));
    }
    host.wait(kMonitorLookupWait);
  }
}

Status choose_phone_display_mode(DisplaySession& session, const DisplayStartRequest& request, const DisplayHost& host) {
  auto monitor = enumerate_displays(session.display_id.load(), *host.displays);
  if (!monitor) return fail("Korvanet virtual monitor is not active");
  std::vector<platform::DisplayMode> modes;
  for (std::uint32_t n = 0; n < kDisplayModesExamined; ++n) {
    auto mode = host.displays->display_mode(monitor->device_name, n);
    if (!mode) break;
    modes.push_back(*mode);
  }
  auto best = best_display_mode(modes, request.width, request.height, request.framerate);
  if (!best) return fail("Windows reported no usable modes for " + monitor->device_name);
  // Only the size and rate change; the monitor stays where it is.
  best->x = monitor->x;
  best->y = monitor->y;
  const std::string size = std::to_string(best->width) + "x" + std::to_string(best->height);
  if (auto tested = host.displays->change_display_settings(monitor->device_name, *best, platform::kChangeTest);
      tested != 0) {
    return fail("Windows rejected " + size + " for " + monitor->device_name + " during validation (" +
                std::to_string(tested) + ")");
  }
  if (auto applied =
          host.displays->change_display_settings(monitor->device_name, *best, platform::kChangeUpdateRegistry);
      applied != 0) {
    return fail("Windows could not apply " + size + " to " + monitor->device_name + " (" + std::to_string(applied) +
                ")");
  }
  return {};
}

Status publish_session(DisplaySession& session, const DisplayStartRequest& request, bool mirror,
                       std::uint32_t display_id, const DisplayHost& host) {
  const double scale = request.scale_factor > 0 ? request.scale_factor : 1.0;
  auto monitor = enumerate_displays(display_id, *host.displays);
  if (!monitor) return fail("Korvanet virtual display is installed but is not active in Windows Display Settings");
  {
    auto guard = session.status.lock();
    if (!guard) return fail(guard.error());
    auto& s = **guard;
    s.is_active = true;
    s.display_id = display_id;
    s.width = request.width;
    s.height = request.height;
    s.logical_width = monitor->width;
    s.logical_height = monitor->height;
    s.scale_factor = scale;
    s.framerate = request.framerate;
    s.orientation = request.orientation.value_or("landscape");
    s.display_mode = mirror ? "mirror" : "extended";
    s.can_extend = !mirror;
    s.device_model = request.device_model;
    s.origin_x = monitor->x;
    s.origin_y = monitor->y;
    s.is_mouse_down = false;
    if (auto position = session.position.lock()) **position = std::make_pair(monitor->x, monitor->y);
  }
  if (!mirror) focus_second_screen_cursor(session, host.touch_desktop());
  const std::uint32_t width = request.width != 0 ? request.width : (monitor->width != 0 ? monitor->width : 1920);
  const std::uint32_t height = request.height != 0 ? request.height : (monitor->height != 0 ? monitor->height : 1080);
  std::shared_ptr<const SessionVideoSink> sink;
  if (auto guard = session.broadcaster.lock()) sink = **guard;
  if (sink) {
    if (auto started = start_video_streamer(session.streamer, display_id, width, height, request.framerate, monitor->x,
                                            monitor->y, std::move(sink));
        !started) {
      log_line("[korvanet-streamer] " + started.error());
    }
  }
  return {};
}

}  // namespace

std::vector<std::filesystem::path> display_controller_path() {
  std::vector<std::filesystem::path> paths;
  if (auto configured = platform::env_var("KORVANET_DISPLAY_CONTROLLER")) paths.emplace_back(*configured);
  if (auto dir = platform::executable_dir()) {
    paths.push_back(*dir / kControllerProgram);
    paths.push_back(*dir / "resources" / "windows" / "display" / "x64" / kControllerProgram);
  }
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    if (auto root = platform::env_var(variable)) {
      paths.push_back(std::filesystem::path(*root) / "Korvanet" / kControllerProgram);
      paths.push_back(std::filesystem::path(*root) / "Korvanet Display Driver" / kControllerProgram);
    }
  }
  if (auto local = platform::env_var("LOCALAPPDATA")) {
    paths.push_back(std::filesystem::path(*local) / "Programs" / "Korvanet" / kControllerProgram);
    paths.push_back(std::filesystem::path(*local) / "Programs" / "Korvanet Display Driver" / kControllerProgram);
  }
  return paths;
}

std::optional<std::filesystem::path> find_display_controller() {
  for (const auto& path : display_controller_path()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

Result<bool> validate_start_mode(const std::string& mode, bool driver_available) {
  if (mode == "extended") {
    if (driver_available) return false;
    return fail(
        "Extended mode needs the Windows display driver, which is not installed. On the desktop, open Screen & Camera "
        "for the experimental setup guide, or choose Mirror as the start mode to share your existing display without a "
        "driver.");
  }
  if (mode == "mirror") return true;
  return fail("Choose Extended or Mirror.");
}

std::optional<platform::DisplayMode> best_display_mode(const std::vector<platform::DisplayMode>& modes,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t framerate) {
  const double target_aspect = static_cast<double>(width) / static_cast<double>(std::max<std::uint32_t>(height, 1));
  const std::int64_t target_area = std::int64_t{width} * height;
  const std::uint32_t target_rate = std::min<std::uint32_t>(framerate, 60);
  std::optional<platform::DisplayMode> best;
  double best_score = 0;
  for (const auto& mode : modes) {
    if (mode.width == 0 || mode.height == 0) continue;
    const double aspect = static_cast<double>(mode.width) / static_cast<double>(mode.height);
    const std::int64_t area = std::int64_t{mode.width} * mode.height;
    const std::uint32_t rate_difference =
        mode.frequency > target_rate ? mode.frequency - target_rate : target_rate - mode.frequency;
    const double score = std::abs(target_aspect - aspect) * 1e12 + static_cast<double>(std::llabs(target_area - area)) +
                         static_cast<double>(rate_difference);
    if (!best || score < best_score) {
      best = mode;
      best_score = score;
    }
  }
  return best;
}

Status start_second_screen_session(DisplaySession& session, const DisplayStartRequest& request,
                                   const DisplayHost& host) {
  const std::string mode = host.stored_start_mode();
  const bool driver_available =
      find_display_controller().has_value() || enumerate_displays(session.display_id.load(), *host.displays);
  auto mirror = validate_start_mode(mode, driver_available);
  if (!mirror) return fail(mirror.error());
  restore_primary_display(session, host);
  session.streamer.separate_cursor.store(request.separate_cursor);
  std::uint32_t display_id = kPrimaryDisplayId;
  if (!*mirror) {
    display_id = session.display_id.load();
    if (!enumerate_displays(display_id, *host.displays)) {
      auto launch = start_controller(host);
      if (!launch) return fail(launch.error());
      if (auto found = wait_for_virtual_monitor(session, *launch, host); !found) return found;
    }
    if (auto chosen = choose_phone_display_mode(session, request, host); !chosen) {
      log_line("[Korvanet] Could not select a phone-matched Windows display mode: " + chosen.error());
    }
  }
  return publish_session(session, request, *mirror, display_id, host);
}

void stop_display_controller(const DisplayHost& host) {
  auto task = host.tools->run_and_wait("schtasks.exe", {"/End", "/TN", kControllerTask});
  if (task && task->exit_code == 0) return;
  if (auto controller = find_display_controller()) (void)host.tools->run_and_wait(*controller, {"--stop"});
}

}  // namespace korvanet::second_screen
