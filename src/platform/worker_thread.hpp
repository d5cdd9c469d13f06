// A named worker thread with an owner. stop() runs the wake-up given at start (it closes the
// worker's queue so that the body returns) at most once; join() waits for the body to end. Both
// may be called any number of times, from any thread but the worker's own; the destructor does
// both, so no worker outlives its owner.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/result.hpp"
#include "platform/named_thread.hpp"

namespace korvanet::platform {

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() {
    stop();
    join();
  }

  // Starts `body` on the thread `name`. A worker starts once: a second start, or one after stop(),
  // is refused.
  Status start(std::string name, std::move_only_function<void()> body, std::function<void()> wake) {
    std::scoped_lock lock(join_mutex_, stop_mutex_);
    if (started_ || stopped_) return fail("worker thread " + name + " was already started");
    auto thread = spawn_named_thread(std::move(name), std::move(body));
    if (!thread) return fail(thread.error());
    thread_ = std::move(*thread);
    wake_ = std::move(wake);
    started_ = true;
    return {};
  }

  void stop() {
    std::function<void()> wake;
    {
      std::lock_guard lock(stop_mutex_);
      stopped_ = true;
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }

  void join() {
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  bool started() const {
    std::lock_guard lock(stop_mutex_);
    return started_;
  }

 private:
  mutable std::mutex join_mutex_;
  mutable std::mutex stop_mutex_;
  std::thread thread_;
  std::function<void()> wake_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace korvanet::platform
