// The life of cursor sharing: the input-hook thread "korvanet-computer-input" that installs the
// low-level mouse and keyboard hooks and pumps their events, starting and stopping it, the status
// the page shows, the end of a capture (what the target still holds released, control handed
// back), and the two tasks that start sharing when a linked computer becomes reachable and end a
// capture whose target was lost.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/broadcast.hpp"
#include "common/queue.hpp"
#include "common/result.hpp"
#include "computers/links/handles.hpp"

namespace korvanet::computers {

// What the page is told of cursor sharing; written in this key order.
struct ComputerCaptureStatus {
  bool enabled = false;
  std::optional<std::string> active_computer_id;
  bool input_ready = true;
  bool starting = false;
  std::optional<std::string> backend;
  std::optional<std::string> error;
};
nlohmann::ordered_json serialize_capture_status(const ComputerCaptureStatus& status);

inline constexpr std::chrono::seconds kHookStartWait{3};
inline constexpr std::chrono::milliseconds kHookPumpPause{2};
inline constexpr std::chrono::seconds kCursorSharingPeriod{2};

// Switches sharing on: spawns the hook thread and waits (at most 3 s, after the end of an earlier
// hook thread) for its report. Blocks: callers run it on the blocking pool.
Result<ComputerCaptureStatus> start_cursor_capture(const CursorCaptureContext& context);
// Switches sharing off and waits for the hook thread to end; safe to call any number of times.
void stop_cursor_capture(const CursorCaptureContext& context);
Result<ComputerCaptureStatus> cursor_capture_status(const CursorCaptureContext& context);
// Ends the capture (of `target` only, when given): its releases are sent and crossing waits for
// the pointer to come 24 px inside a monitor. The local pointer's last position is forgotten.
void end_cursor_capture(const CursorCaptureContext& context, std::optional<std::string_view> target);
void release_cursor_capture_any(const CursorCaptureContext& context);
void end_capture_if_unreachable(const CursorCaptureContext& context, const std::string& id);
ActiveCursorCapture new_active_capture(std::string target_id, double x, double y, double anchor_x, double anchor_y,
                                       std::chrono::steady_clock::time_point now);
// Key-ups of the held keys, the left and right button-ups, then "computer.control.release", each
// routed to the capture's target (one that cannot be delivered is dropped).
void send_capture_release(const CursorCaptureContext& context, const ActiveCursorCapture& capture);

// The hook thread's body: `run` is this thread's own flag, cleared when its start is given up.
void input_hook_thread(CursorCaptureContext context, std::shared_ptr<std::atomic<bool>> run, QueueSender<Status> ready);

// Every 2 s: starts sharing once per period in which some linked computer is reachable.
boost::asio::awaitable<void> cursor_sharing_task(ComputerLinkRuntime runtime, CursorCaptureContext context);
// Ends captures as the runtime's fallback channel asks, until the channel closes.
boost::asio::awaitable<void> capture_fallback_task(CursorCaptureContext context,
                                                   BroadcastReceiver<CaptureFallbackItem> receiver);

}  // namespace korvanet::computers
