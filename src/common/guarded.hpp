// A value behind a named mutex that poisons, as the companion state's locks do.
//
// Locking yields a guard, or the error "<name> lock poisoned" once a holder has left its
// critical section by an exception: the value may then be half-changed and nobody trusts it.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/diagnostics.hpp"
#include "common/result.hpp"

namespace korvanet {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(std::string name, Args&&... args) : name_(std::move(name)), value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Result<Guard> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_) return fail(poisoned_text());
    return Guard(this, std::move(lock));
  }

  // For paths without their own handling of a poisoned lock: the process stops.
  Guard lock_or_fatal(std::source_location where = std::source_location::current()) {
    auto guard = lock();
    if (!guard) fatal(guard.error(), where);
    return std::move(*guard);
  }

  // Runs fn(value) under the lock; its result, or the poisoned text.
  template <class F>
  auto with(F&& fn) -> Result<std::invoke_result_t<F, T&>> {
    auto guard = lock();
    if (!guard) return fail(guard.error());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      fn(**guard);
      return {};
    } else {
      return fn(**guard);
    }
  }

  std::string poisoned_text() const { return name_ + " lock poisoned"; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only with mutex_ held
  T value_;
};

}  // namespace korvanet
