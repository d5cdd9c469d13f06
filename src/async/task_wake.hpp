// A wake-up for one task that waits on several sources (broadcast receivers, a deadline).
//
// The task and its wake share one executor (a strand, or a single-threaded context). `waker()`
// gives a callback for BroadcastReceiver::set_waker that may run on any thread: it posts the wake
// to that executor, so a wake that comes between the task's last look and its wait is never lost.
//
// A notify resumes the waiting task with a post to its executor; a timer is armed only for a wait
// with a deadline, so the common wake takes neither the reactor's lock nor a hop to another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanet::server {

class TaskWake : public std::enable_shared_from_this<TaskWake> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<TaskWake> make(boost::asio::any_io_executor executor) {
    return std::shared_ptr<TaskWake>(new TaskWake(std::move(executor)));
  }
  TaskWake(const TaskWake&) = delete;
  TaskWake& operator=(const TaskWake&) = delete;
  // A task still waiting is resumed (with false), as when its wait is cancelled.
  ~TaskWake() { complete(false, true); }

  // From the task's own executor.
  void notify() {
    pending_ = true;
    complete(true, true);
  }

  // From any thread. While one wake is on its way to the executor, further calls post nothing:
  // the task looks at every source once it runs.
  std::function<void()> waker() {
    return [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->posted_.exchange(true, std::memory_order_acq_rel)) return;
      boost::asio::post(self->executor_, [self] {
        self->posted_.exchange(false, std::memory_order_acq_rel);
        self->pending_ = true;
        // Nothing runs after this in the handler, so the task may resume right here.
        self->complete(true, true, true, true);
      });
    };
  }

  // Returns at the first notify since the last wait, at `deadline`, or when the waiting task is
  // cancelled; false only in the last case.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline = Clock::time_point::max()) {
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    auto waiting = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this, deadline](auto handler) { start_wait(std::move(handler), deadline); }, boost::asio::use_awaitable);
    const bool woken = co_await std::move(waiting);
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    co_return woken;
  }

 private:
  explicit TaskWake(boost::asio::any_io_executor executor) : executor_(executor), timer_(std::move(executor)) {}

  template <class Handler>
  void start_wait(Handler handler, Clock::time_point deadline) {
    complete(true, true);  // a second waiter: the first one looks again
    // Like a pending timer, a waiting task keeps its context running, and it resumes on its own
    // executor.
    waiter_executor_ = boost::asio::get_associated_executor(handler, executor_);
    work_ = boost::asio::prefer(waiter_executor_, boost::asio::execution::outstanding_work.tracked);
    // Swapped in: this Boost's move assignment of the handler recurses without end.
    boost::asio::any_completion_handler<void(bool)> waiter(std::move(handler));
    waiter_.swap(waiter);
    // The slot is left as it is when it fires (a handler must not clear itself); a late call
    // finds no waiter, or no wake.
    auto slot = boost::asio::get_associated_cancellation_slot(waiter_);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](boost::asio::cancellation_type type) {
        auto self = weak.lock();
        if (self && type != boost::asio::cancellation_type::none) self->complete(false, true, false);
      });
    }
    if (deadline == Clock::time_point::max()) return;
    timer_armed_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this(), generation = ++generation_](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || generation != self->generation_) return;
      self->timer_armed_ = false;
      self->complete(true, false);
    });
  }

  // Resumes the waiting task, if any, with `woken`: posted, so that a notifier is never re-entered
  // by the task it wakes, unless `here` (the caller's handler ends with this call) and the task
  // runs on this executor.
  void complete(bool woken, bool cancel_timer, bool clear_slot = true, bool here = false) {
    if (!waiter_) return;
    if (clear_slot) boost::asio::get_associated_cancellation_slot(waiter_).clear();
    if (cancel_timer && timer_armed_) {
      timer_armed_ = false;
      ++generation_;
      timer_.cancel();
    }
    auto handler = std::move(waiter_);
    const auto executor = std::exchange(work_, boost::asio::any_io_executor());
    const bool same_executor = waiter_executor_ == executor_;
    waiter_executor_ = boost::asio::any_io_executor();
    if (here && same_executor) {
      std::move(handler)(woken);  // may end the task and drop its last hold on this wake
      return;
    }
    boost::asio::post(executor, [handler = std::move(handler), woken]() mutable { std::move(handler)(woken); });
  }

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  boost::asio::any_completion_handler<void(bool)> waiter_;
  boost::asio::any_io_executor waiter_executor_;  // the waiting task's
  boost::asio::any_io_executor work_;             // the same, counting as work while the task waits
  std::uint64_t generation_ = 0;                  // of the armed deadline; a stale expiry is ignored
  bool timer_armed_ = false;
  bool pending_ = false;
  std::atomic<bool> posted_{false};
};

}  // namespace korvanet::server
