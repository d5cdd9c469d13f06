// Where a subsystem keeps what the rest of the process reaches it by: its shared state objects,
// one per type, and the workers it started. The composition root fills it before the server
// starts; afterwards it is only read, so a subsystem looks its objects up once (when its task or
// handler is set up) and keeps the handle. The hub never names the types it holds.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace korvanet::server {

// A thread a subsystem owns: stop() makes its body return (closing its queue), join() waits for it.
class OwnedWorker {
 public:
  virtual ~OwnedWorker() = default;
  virtual void stop() = 0;
  virtual void join() = 0;
};

class Subsystems {
 public:
  Subsystems() = default;
  Subsystems(const Subsystems&) = delete;
  Subsystems& operator=(const Subsystems&) = delete;
  ~Subsystems() {
    stop();
    join();
  }

  // Registers the one shared object of type `T`; a second object of the same type is refused, so
  // two subsystems cannot silently replace each other's state.
  template <class T>
  Status provide(std::shared_ptr<T> object) {
    if (!object) return fail(std::string("subsystem object missing: ") + typeid(T).name());
    std::lock_guard lock(mutex_);
    if (!objects_.emplace(std::type_index(typeid(T)), std::move(object)).second)
      return fail(std::string("subsystem object registered twice: ") + typeid(T).name());
    return {};
  }

  // The object of type `T`, or null when its subsystem is not installed (headless tests, a build
  // without it).
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Takes a started worker; stop() and join() reach every owned worker, the last added first.
  // A worker handed over after stop() (a start that raced the shutdown) is stopped at once, so a
  // later join() never waits for it.
  void own(std::shared_ptr<OwnedWorker> worker) {
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      workers_.push_back(worker);
      stopped = stopped_;
    }
    if (stopped) worker->stop();
  }

  // Runs `start`, which may own() the workers it starts, unless stop() has begun, and answers
  // whether it ran. stop() waits for a start under way, so a start that races the shutdown (one on
  // a runtime thread while the main path stops) either hands its workers over before the stop, and
  // they are stopped and joined with the rest, or starts nothing. `start` must not call stop().
  template <class F>
  bool start_unless_stopped(F&& start) {
    std::lock_guard starting(start_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return false;
    }
    std::forward<F>(start)();
    return true;
  }

  void stop() {
    {
      std::lock_guard starting(start_mutex_);
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    for (auto& worker : snapshot_workers()) worker->stop();
  }
  void join() {
    for (auto& worker : snapshot_workers()) worker->join();
  }

 private:
  // Called without the lock held, so a worker's stop may look objects up.
  std::vector<std::shared_ptr<OwnedWorker>> snapshot_workers() const {
    std::lock_guard lock(mutex_);
    return {workers_.rbegin(), workers_.rend()};
  }

  std::mutex start_mutex_;  // held by a start under way; taken before `mutex_`
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::shared_ptr<OwnedWorker>> workers_;
  bool stopped_ = false;
};

}  // namespace korvanet::server
