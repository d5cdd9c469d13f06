// A value behind a named mutex that poisons, as the companion state's locks do.
//
// Locking yields a guard, or the error "<name> lock poisoned" once a holder has left its
// critical section by an exception: the value may then be half-changed and nobody trusts it.
//
// Every release of the lock by a holder that could change the value (a guard, `with`) moves the
// value's stamp on; `read` does not. Something learnt under the lock together with the stamp read
// there stays true while stamp() still returns that stamp, which lets a hot path skip the lock.
//
// Debug builds check the lock order on every lock: a store writer's lock, then "state lock", then
// the computer links' locks in their order (below), then any other; never backwards, and never two
// of one exclusive rank at once. A breach is fatal.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/diagnostics.hpp"
#include "common/result.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace korvanet {

namespace lock_order {

enum Rank : unsigned {
  store_writer = 0,
  state = 1,
  // The computer links, outer first: the server's "computer control" slot; cursor sharing's
  // "computer cursor"; "computer update"; "computer sessions" or "computer inbound" (never both);
  // "computer inbound pairings"; "computer relay"; the stores' "computer store error", "computer
  // links" and "computer layout". The runtime's own control state is an `other` lock.
  computer_slot = 2,
  computer_cursor = 3,
  computer_update = 4,
  computer_map = 5,
  computer_pairings = 6,
  computer_relay = 7,
  computer_stores = 8,
  other = 9,
};
inline constexpr unsigned kRankCount = other + 1;

// Ranks of which a thread holds at most one lock at a time.
inline constexpr bool is_exclusive(Rank rank) {
  return rank == store_writer || rank == state || rank == computer_slot || rank == computer_update ||
         rank == computer_map;
}

// "state lock" and the computer links' locks are known by their names; a store writer declares its
// rank when it builds its lock.
inline Rank rank_of(std::string_view name) {
  if (name == "state") return state;
  if (!name.starts_with("computer ")) return other;
  if (name == "computer control") return computer_slot;
  if (name == "computer cursor") return computer_cursor;
  if (name == "computer update") return computer_update;
  if (name == "computer sessions" || name == "computer inbound") return computer_map;
  if (name == "computer inbound pairings") return computer_pairings;
  if (name == "computer relay") return computer_relay;
  if (name == "computer store error" || name == "computer links" || name == "computer layout") return computer_stores;
  return other;
}

#ifndef NDEBUG
// How many locks of each rank this thread holds; locks are never held across a wait, so a
// coroutine's locks stay on one thread.
inline thread_local std::array<unsigned, kRankCount> held{};

inline void acquiring(Rank rank, std::string_view name) {
  for (unsigned above = rank + 1; above < held.size(); ++above) {
    if (held[above] != 0)
      fatal(std::string("lock order broken: \"") + std::string(name) + " lock\" taken after a later lock");
  }
  if (is_exclusive(rank) && held[rank] != 0) {
    fatal(std::string("lock order broken: \"") + std::string(name) + " lock\" taken with another of its rank held");
  }
}
inline void acquired(Rank rank) { ++held[rank]; }
inline void released(Rank rank) { --held[rank]; }
#else
inline void acquiring(Rank, std::string_view) {}
inline void acquired(Rank) {}
inline void released(Rank) {}
#endif

}  // namespace lock_order

namespace guarded_detail {

// std::uncaught_exceptions() without its two calls into the runtime on every lock and unlock: the
// count is a field of the thread's exception globals of the Itanium C++ ABI (struct
// __cxa_eh_globals { __cxa_exception* caughtExceptions; unsigned int uncaughtExceptions; }), read as
// Folly reads it, at an address each thread looks up once. Elsewhere, the standard call.
inline int uncaught_exceptions() noexcept {
#if defined(__GLIBCXX__)
  struct EhGlobals {
    void* caught_exceptions;
    unsigned int uncaught_exceptions;
  };
  static thread_local const EhGlobals* globals = nullptr;
  if (globals == nullptr) globals = static_cast<const EhGlobals*>(static_cast<const void*>(abi::__cxa_get_globals()));
  return static_cast<int>(globals->uncaught_exceptions);
#else
  return std::uncaught_exceptions();
#endif
}

// Owners of stamps are numbered once for the process, so that a stamp never matches a later value
// that happens to live at the same address.
inline std::atomic<std::uint64_t> next_stamp_owner{1};

}  // namespace guarded_detail

// Which value (`owner`, never 0 for a real one) and how many changes of it were let go.
struct GuardedStamp {
  std::uint64_t owner = 0;
  std::uint64_t changes = 0;
  bool operator==(const GuardedStamp&) const = default;
};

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
      if (owner_ == nullptr) return;
      if (guarded_detail::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->note_change();
      lock_order::released(owner_->rank_);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(guarded_detail::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit Guarded(std::string name, Args&&... args)
      : name_(std::move(name)),
        rank_(lock_order::rank_of(name_)),
        stamp_owner_(guarded_detail::next_stamp_owner.fetch_add(1, std::memory_order_relaxed)),
        value_(std::forward<Args>(args)...) {}
  template <class... Args>
  Guarded(lock_order::Rank rank, std::string name, Args&&... args)
      : name_(std::move(name)),
        rank_(rank),
        stamp_owner_(guarded_detail::next_stamp_owner.fetch_add(1, std::memory_order_relaxed)),
        value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Result<Guard> lock() {
    lock_order::acquiring(rank_, name_);
    std::unique_lock lock(mutex_);
    if (poisoned_) return fail(poisoned_text());
    lock_order::acquired(rank_);
    return Guard(this, std::move(lock));
  }

  // For paths without their own handling of a poisoned lock: the process stops.
  Guard lock_or_fatal() {
    auto guard = lock();
    if (!guard) fatal(guard.error());
    return std::move(*guard);
  }

  // Runs fn(value) under the lock; its result, or the poisoned text. An exception leaving fn (or
  // the making of its result) poisons, as it does for a guard's holder; unlike a guard's, this
  // check costs nothing until something is thrown.
  template <class F>
  auto with(F&& fn) -> Result<std::invoke_result_t<F, T&>> {
    lock_order::acquiring(rank_, name_);
    std::unique_lock lock(mutex_);
    if (poisoned_) return fail(poisoned_text());
    lock_order::acquired(rank_);
    const Released released{this, true};
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        fn(value_);
        return {};
      } else {
        return fn(value_);
      }
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
      throw;  // a thread's cancellation is no thrown exception: a guard would not poison either
#endif
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Runs fn(const value) under the lock, leaving the stamp as it is; stamp() called inside fn gives
  // the stamp of what fn sees. An exception leaving fn does not poison: nothing could change.
  template <class F>
  auto read(F&& fn) -> Result<std::invoke_result_t<F, const T&>> {
    lock_order::acquiring(rank_, name_);
    std::unique_lock lock(mutex_);
    if (poisoned_) return fail(poisoned_text());
    lock_order::acquired(rank_);
    const Released released{this, false};
    if constexpr (std::is_void_v<std::invoke_result_t<F, const T&>>) {
      fn(std::as_const(value_));
      return {};
    } else {
      return fn(std::as_const(value_));
    }
  }

  // Lock-free; an acquire load, so what was let go with the stamp is seen with it.
  GuardedStamp stamp() const noexcept { return {stamp_owner_, changes_.load(std::memory_order_acquire)}; }

  std::string poisoned_text() const { return name_ + " lock poisoned"; }
  const std::string& name() const { return name_; }

 private:
  // Counts a section out of the lock order just before its lock is let go, as a guard does, and
  // moves the stamp on after one that could change the value.
  struct Released {
    Guarded* owner;
    bool changes;
    ~Released() {
      if (changes) owner->note_change();
      lock_order::released(owner->rank_);
    }
  };

  // With mutex_ held: the only writer, so a plain increment published by a release store.
  void note_change() noexcept {
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  std::string name_;
  lock_order::Rank rank_;
  const std::uint64_t stamp_owner_;
  std::atomic<std::uint64_t> changes_{0};
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only with mutex_ held
  T value_;
};

}  // namespace korvanet
