#include "input/system_gesture.hpp"

#include <memory>

#include "common/diagnostics.hpp"
#include "platform/named_thread.hpp"
#include "platform/thread_timing.hpp"

namespace korvanet::input {

bool SystemGestureQueue::send(std::string name) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || names_.size() < kCapacity; });
  if (closed_) return false;
  names_.push_back(std::move(name));
  changed_.notify_all();
  return true;
}

std::optional<std::string> SystemGestureQueue::recv() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !names_.empty(); });
  if (names_.empty()) return std::nullopt;
  std::string name = std::move(names_.front());
  names_.pop_front();
  changed_.notify_all();
  return name;
}

void SystemGestureQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void system_gesture_worker_main(SystemGestureQueue& queue, const std::function<void(std::string_view)>& log) {
  while (auto name = queue.recv()) {
    log("[sablecrest] trackpad system gesture failed: system key is unavailable on this platform: " + *name);
  }
}

Status SystemGestureWorker::start() {
  auto started = thread_.start(
      "korvanet-system-gesture",
      [queue = queue_] {
        platform::use_fine_timer_resolution();
        (void)platform::raise_thread_priority();
        system_gesture_worker_main(*queue, [](std::string_view line) { log_line(line); });
        queue->close();
      },
      [queue = queue_] { queue->close(); });
  if (!started) return fail("could not start trackpad system-gesture worker");
  return {};
}

Status request_system_gesture_key(SystemGestureQueue* queue, const std::string& name) {
  if (name != "system_space_left" && name != "system_space_right") return fail("unsupported trackpad system key");
  if (queue == nullptr || !queue->send(name)) return fail("trackpad system-key worker unavailable");
  return {};
}

}  // namespace korvanet::input
