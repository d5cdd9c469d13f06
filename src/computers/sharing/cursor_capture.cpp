#include "computers/sharing/cursor_capture.hpp"

#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/task_wake.hpp"
#include "common/diagnostics.hpp"
#include "computers/links/relay.hpp"
#include "computers/links/remote_input.hpp"
#include "computers/sharing/sharing_engine.hpp"
#include "platform/input_hooks.hpp"
#include "platform/named_thread.hpp"

namespace korvanet::computers {

namespace {

constexpr const char* kAutomaticSharingUnavailable = "[korvanet] automatic cursor sharing unavailable: ";
constexpr const char* kInputMonitorDidNotStart = "Windows input monitor did not start";

// Waits for the hook thread held in the slot, if any, and empties the slot. Its own flag is cleared
// first, so a thread that has not reached its loop yet never pumps.
void join_hook_thread(const CursorCaptureContext& context) {
  auto slot = context.hook_thread->lock();
  if (!slot) return;
  auto held = std::exchange(**slot, std::nullopt);
  if (!held) return;
  held->run->store(false);
  if (held->thread.joinable()) held->thread.join();
}

void clear_last_pointer(const CursorCaptureContext& context) {
  (void)context.windows_pointer->with([](WindowsPointerState& pointer) { pointer.has_last = false; });
}

}  // namespace

nlohmann::ordered_json serialize_capture_status(const ComputerCaptureStatus& status) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = status.enabled;
  out["activeComputerId"] = text_or_null(status.active_computer_id);
  out["inputReady"] = status.input_ready;
  out["starting"] = status.starting;
  out["backend"] = text_or_null(status.backend);
  out["error"] = text_or_null(status.error);
  return out;
}

Result<ComputerCaptureStatus> cursor_capture_status(const CursorCaptureContext& context) {
  ComputerCaptureStatus status;
  status.enabled = context.enabled->load();
  // A read: the page's polling leaves the hook procedures' knowledge of the slot valid.
  auto read = context.cursor_slot->read([&](const std::optional<ActiveCursorCapture>& capture) {
    if (capture) status.active_computer_id = capture->target_id;
  });
  if (!read) return fail(read.error());
  return status;
}

Result<ComputerCaptureStatus> start_cursor_capture(const CursorCaptureContext& context) {
  if (context.enabled->exchange(true)) return cursor_capture_status(context);
  join_hook_thread(context);
  auto [ready, report] = make_queue<Status>(1);
  auto run = std::make_shared<std::atomic<bool>>(true);
  auto thread = platform::spawn_named_thread(
      "korvanet-computer-input",
      [context, run, ready = std::move(ready)]() mutable { input_hook_thread(context, run, std::move(ready)); });
  if (!thread) {
    context.enabled->store(false);
    return fail(thread.error());
  }
  // A handle still there (a stop and a start raced this one) is not detached: it ends and is joined.
  std::optional<HookThread> earlier;
  auto stored = context.hook_thread->with([&](std::optional<HookThread>& slot) {
    earlier = std::exchange(slot, HookThread{std::move(*thread), run});
  });
  if (earlier) {
    earlier->run->store(false);
    if (earlier->thread.joinable()) earlier->thread.join();
  }
  if (!stored) {
    // Nobody could join the thread later: end it here.
    run->store(false);
    context.enabled->store(false);
    if (thread->joinable()) thread->join();
    return fail(stored.error());
  }
  auto reported = report.recv_timeout(kHookStartWait).first;
  if (reported) {
    if (!*reported) return fail(reported->error());
    return cursor_capture_status(context);
  }
  // No report in time, or the thread ended without one: it is given up and never pumps.
  run->store(false);
  context.enabled->store(false);
  return fail(kInputMonitorDidNotStart);
}

void stop_cursor_capture(const CursorCaptureContext& context) {
  context.enabled->store(false);
  join_hook_thread(context);
  end_cursor_capture(context, std::nullopt);
}

void input_hook_thread(CursorCaptureContext context, std::shared_ptr<std::atomic<bool>> run,
                       QueueSender<Status> ready) {
  // A thread given up by its start leaves `enabled` to the newer start.
  const auto give_up = [&] {
    if (run->load()) context.enabled->store(false);
  };
  const auto slot = context.hook_context;
  auto mouse_hook =
      platform::install_mouse_hook([slot](int code, std::uint32_t message, const platform::MouseHookEvent& event) {
        return mouse_hook_proc(*slot, code, message, event);
      });
  if (!mouse_hook) {
    give_up();
    (void)ready.try_send(fail("Windows mouse monitor unavailable: " + mouse_hook.error()));
    return;
  }
  auto keyboard_hook =
      platform::install_keyboard_hook([slot](int code, std::uint32_t message, const platform::KeyHookEvent& event) {
        return keyboard_hook_proc(*slot, code, message, event);
      });
  if (!keyboard_hook) {
    (void)platform::remove_input_hook(*mouse_hook);
    give_up();
    (void)ready.try_send(fail("Windows keyboard monitor unavailable: " + keyboard_hook.error()));
    return;
  }
  const auto remove_hooks = [&] {
    (void)platform::remove_input_hook(*keyboard_hook);
    (void)platform::remove_input_hook(*mouse_hook);
  };
  if (!run->load()) return remove_hooks();
  if (!slot->with([&](std::shared_ptr<const CursorCaptureContext>& held) {
        held = std::make_shared<const CursorCaptureContext>(context);
      })) {
    // A poisoned slot: the thread ends without a report and the start gives up.
    remove_hooks();
    return;
  }
  (void)ready.try_send(Status{});
  // Between pumps the thread waits for the next event rather than sleeping, so an event is handled
  // as it comes; the wait's bound is how long a stop waits for the loop to see it.
  while (context.enabled->load() && run->load()) {
    platform::pump_input_hook_messages();
    (void)platform::wait_for_input_hook_messages(kHookPumpPause);
  }
  (void)slot->with([](std::shared_ptr<const CursorCaptureContext>& held) { held.reset(); });
  remove_hooks();
  end_cursor_capture(context, std::nullopt);
}

ActiveCursorCapture new_active_capture(std::string target_id, double x, double y, double anchor_x, double anchor_y,
                                       std::chrono::steady_clock::time_point now) {
  ActiveCursorCapture capture;
  capture.target_id = std::move(target_id);
  capture.last_pointer_sent = now;
  capture.x = x;
  capture.y = y;
  capture.anchor_x = anchor_x;
  capture.anchor_y = anchor_y;
  return capture;
}

void send_capture_release(const CursorCaptureContext& context, const ActiveCursorCapture& capture) {
  const auto& target = capture.target_id;
  for (const auto& [keycode, flags] : capture.held_keys) {
    const auto name = key_name(keycode);
    nlohmann::json up = {{"type", "computer.key"},
                         {"keycode", keycode},
                         {"key", name ? nlohmann::json(std::string(*name)) : nlohmann::json(nullptr)},
                         {"keycodePlatform", "windows"},
                         {"flags", flags},
                         {"down", false}};
    (void)route_computer_event(context.runtime, target, up);
  }
  for (auto [held, button] : {std::pair{capture.left_held, "left"}, std::pair{capture.right_held, "right"}}) {
    if (!held) continue;
    (void)route_computer_event(context.runtime, target,
                               {{"type", "computer.button"}, {"button", button}, {"down", false}});
  }
  (void)route_computer_event(context.runtime, target,
                             {{"computerId", context.runtime.desktop_id}, {"type", "computer.control.release"}});
}

void end_cursor_capture(const CursorCaptureContext& context, std::optional<std::string_view> target) {
  std::optional<ActiveCursorCapture> taken;
  (void)context.cursor_slot->with([&](std::optional<ActiveCursorCapture>& capture) {
    if (capture && (!target || capture->target_id == *target)) taken = std::exchange(capture, std::nullopt);
  });
  if (taken) {
    send_capture_release(context, *taken);
    context.rearm_pending->store(true);
  }
  clear_last_pointer(context);
}

void release_cursor_capture_any(const CursorCaptureContext& context) { end_cursor_capture(context, std::nullopt); }

void end_capture_if_unreachable(const CursorCaptureContext& context, const std::string& id) {
  if (!is_computer_reachable(context.runtime, id)) end_cursor_capture(context, id);
}

boost::asio::awaitable<void> cursor_sharing_task(ComputerLinkRuntime runtime, CursorCaptureContext context) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  bool started = false;
  for (;;) {
    timer.expires_after(kCursorSharingPeriod);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto reachability = computer_reachability(runtime);
    bool any_reachable = false;
    if (reachability) {
      for (const auto& [id, reachable] : *reachability) any_reachable = any_reachable || reachable;
    }
    if (!any_reachable) {
      started = false;
      continue;
    }
    if (started) continue;
    try {
      auto starting = server::run_blocking([context] { return start_cursor_capture(context); });
      auto result = co_await std::move(starting);
      if (!result) log_line(kAutomaticSharingUnavailable + result.error());
    } catch (const std::exception& e) {
      log_line(kAutomaticSharingUnavailable + std::string(e.what()));
    }
    started = true;
  }
}

boost::asio::awaitable<void> capture_fallback_task(CursorCaptureContext context,
                                                   BroadcastReceiver<CaptureFallbackItem> receiver) {
  auto wake = server::TaskWake::make(co_await boost::asio::this_coro::executor);
  receiver.set_waker(wake->waker());
  for (;;) {
    auto received = receiver.try_recv();
    using Kind = Received<CaptureFallbackItem>::Kind;
    switch (received.kind) {
      case Kind::value:
        if (received.value) {
          end_capture_if_unreachable(context, *received.value);
        } else {
          release_cursor_capture_any(context);
        }
        break;
      case Kind::lagged:
        release_cursor_capture_any(context);
        break;
      case Kind::closed:
        co_return;
      case Kind::empty:
        if (!co_await wake->wait_until()) co_return;
        break;
    }
  }
}

}  // namespace korvanet::computers
