// Bringing a session's display up: the stored start mode decides extended or mirror; in extended
// mode the virtual display driver's elevated controller is started (through its scheduled task,
// else directly) when the virtual monitor is not there yet, the monitor is waited for, and it gets
// the desktop mode closest to the device's screen. Then the session's status is published and its
// video streamer started. The controller is ended when the last session goes.
//
// A start blocks its thread for seconds (more than 12 when the monitor never appears): callers run
// it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/result.hpp"
#include "platform/display_tools.hpp"
#include "second_screen/display_host.hpp"
#include "second_screen/display_records.hpp"
#include "second_screen/session_records.hpp"

namespace korvanet::second_screen {

inline constexpr const char* kControllerTask = "Korvanet Display Controller";
inline constexpr const char* kControllerProgram = "KorvanetIddController.exe";
inline constexpr std::chrono::milliseconds kControllerFirstWait{350};
inline constexpr std::chrono::milliseconds kMonitorLookupWait{100};
inline constexpr unsigned kMonitorLookups = 120;
inline constexpr unsigned kDisplayModesExamined = 512;

// A controller the start launched itself; dropping it closes its handles, the program runs on.
struct ControllerChild {
  std::unique_ptr<platform::ToolChild> process;
};

// Where the controller program may be, in the order tried.
std::vector<std::filesystem::path> display_controller_path();
// The first of those that is an existing regular file.
std::optional<std::filesystem::path> find_display_controller();

// "extended" needs the driver (false: not mirrored); "mirror" gives true; anything else fails.
Result<bool> validate_start_mode(const std::string& mode, bool driver_available);

// The mode of the monitor that best matches the device: aspect difference x 1e12 + area
// difference + rate difference (the rate aimed at is at most 60 Hz); the first of equal scores.
std::optional<platform::DisplayMode> best_display_mode(const std::vector<platform::DisplayMode>& modes,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t framerate);

// Brings the session's display up; on success its status is active and, with a sink, its
// streamer runs. The error texts go to the device unchanged.
Status start_second_screen_session(DisplaySession& session, const DisplayStartRequest& request,
                                   const DisplayHost& host = {});

// Ends the controller: through its task, else with "--stop". Reports nothing.
void stop_display_controller(const DisplayHost& host = {});

}  // namespace korvanet::second_screen
