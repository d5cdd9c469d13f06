// System gestures ("space_left", "space_right") are handed to their own thread,
// "korvanet-system-gesture", so that whatever they take never holds up the trackpad tick. On this
// platform the action does not exist: the thread reports each request and injects nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::input {

// A first-in first-out channel of system key names that holds at most 2; a send waits while it
// is full.
class SystemGestureQueue {
 public:
  static constexpr std::size_t kCapacity = 2;
  // False when the queue is closed.
  bool send(std::string name);
  // The next name; none once closed and drained.
  std::optional<std::string> recv();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> names_;
  bool closed_ = false;
};

// Queues "system_space_left" or "system_space_right" for the system-gesture thread. Errors:
// "unsupported trackpad system key" (any other name), "trackpad system-key worker unavailable"
// (no queue, or it is closed).
Status request_system_gesture_key(SystemGestureQueue* queue, const std::string& name);

// The thread body: one "[sablecrest] trackpad system gesture failed: system key is unavailable on
// this platform: <name>" line per request, until the queue closes.
void system_gesture_worker_main(SystemGestureQueue& queue, const std::function<void(std::string_view)>& log);

// The thread "korvanet-system-gesture", owned by `InputWorkers` (input_subsystem.hpp). stop()
// closes the queue: names already queued are still reported, a blocked sender is refused.
class SystemGestureWorker {
 public:
  // "could not start trackpad system-gesture worker" when the thread cannot be created.
  Status start();
  void stop() { thread_.stop(); }
  void join() { thread_.join(); }
  // Shared with the trackpad environment; stays valid after stop().
  const std::shared_ptr<SystemGestureQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<SystemGestureQueue> queue_ = std::make_shared<SystemGestureQueue>();
  platform::WorkerThread thread_;  // last: stopped and joined before the queue goes
};

}  // namespace korvanet::input
