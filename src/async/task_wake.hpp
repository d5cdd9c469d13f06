// A wake-up for one task that waits on several sources (broadcast receivers, a deadline).
//
// The task and its wake share one executor (a strand, or a single-threaded context). `waker()`
// gives a callback for BroadcastReceiver::set_waker that may run on any thread: it posts the wake
// to that executor, so a wake that comes between the task's last look and its wait is never lost,
// and the posted wake resumes the task itself, without a second hand-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanet::server {

class TaskWake;

namespace detail {
// The waits parked on one execution context; when the context shuts down with tasks still waiting
// (their frames own their wakes), their handlers are destroyed here, as Asio destroys those of
// its own pending operations.
class ParkedWaits : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline boost::asio::execution_context::id id;
  explicit ParkedWaits(boost::asio::execution_context& context) : service(context) {}

  void park(TaskWake* wake);
  void unpark(TaskWake* wake);

 private:
  void shutdown() override;
  std::mutex mutex_;
  TaskWake* first_ = nullptr;  // a list through TaskWake::prev_ and next_
};
}  // namespace detail

class TaskWake : public std::enable_shared_from_this<TaskWake> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<TaskWake> make(boost::asio::any_io_executor executor) {
    return std::shared_ptr<TaskWake>(new TaskWake(std::move(executor)));
  }
  TaskWake(const TaskWake&) = delete;
  TaskWake& operator=(const TaskWake&) = delete;
  // A task still waiting (its frame does not own the wake) gets false, posted.
  ~TaskWake() {
    if (!handler_) return;
    auto handler = take_parked();
    boost::asio::post(executor_, [handler = std::move(handler), work = std::exchange(work_, std::nullopt)]() mutable {
      std::move(handler)(false);
    });
  }

  // From the task's own executor. The waiting task resumes later, never inside this call.
  void notify() {
    pending_ = true;
    if (handler_) finish_later(true);
  }

  // From any thread.
  std::function<void()> waker() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        auto executor = self->executor_;
        boost::asio::post(executor, [self = std::move(self)] {
          self->pending_ = true;
          self->finish(true);
        });
      }
    };
  }

  // Returns at the first notify since the last wait, at `deadline`, or when the waiting task is
  // cancelled; false only in the last case.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline = Clock::time_point::max()) {
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    arm(deadline);
    auto woken = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
        [this](auto handler) { park(std::move(handler)); }, boost::asio::use_awaitable);
    co_return co_await std::move(woken);
  }

 private:
  friend class detail::ParkedWaits;
  using Handler = boost::asio::any_completion_handler<void(bool)>;

  explicit TaskWake(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)),
        timer_(executor_),
        waits_(&boost::asio::use_service<detail::ParkedWaits>(
            boost::asio::query(executor_, boost::asio::execution::context))) {}

  template <class H>
  void park(H handler) {
    ++wait_;
    work_.emplace(boost::asio::prefer(executor_, boost::asio::execution::outstanding_work.tracked));
    Handler parked(std::move(handler));
    handler_.swap(parked);  // this Boost's move assignment would wrap the handler in itself
    // The type-erased handler passes the task's cancellation on through a slot of its own, which
    // goes with it. Emitted on the task's executor; the end is posted, as for any cancelled operation.
    if (auto slot = handler_.get_cancellation_slot(); slot.is_connected()) {
      slot.assign([weak = weak_from_this()](boost::asio::cancellation_type) {
        if (auto self = weak.lock(); self && self->handler_) self->finish_later(false);
      });
    }
    waits_->park(this);
  }

  Handler take_parked() {
    Handler handler;
    handler.swap(handler_);
    waits_->unpark(this);
    return handler;
  }

  // Resumes the waiting task, if any, inside the current handler; a notify that came first wins
  // over a cancel.
  void finish(bool woken) {
    if (!handler_) return;
    const bool result = woken || pending_;
    pending_ = false;
    auto handler = take_parked();
    auto work = std::exchange(work_, std::nullopt);
    // Inline when this runs on the task's own executor, as it does unless the wake was made with
    // another one.
    const auto executor = boost::asio::get_associated_executor(handler, executor_);
    boost::asio::dispatch(executor, [handler = std::move(handler), result]() mutable { std::move(handler)(result); });
  }

  // At most one posted end per wait, and none that outlives it.
  void finish_later(bool woken) {
    if (posted_for_ == wait_) return;
    posted_for_ = wait_;
    boost::asio::post(executor_, [self = shared_from_this(), wait = wait_, woken] {
      if (wait == self->wait_) self->finish(woken);
    });
  }

  // The deadline's timer is left running across waits with the same deadline, so a loop waiting
  // for one deadline again and again arms it once.
  void arm(Clock::time_point deadline) {
    if (deadline == armed_) return;
    armed_ = deadline;
    const auto generation = ++timer_generation_;
    timer_.expires_at(deadline);  // ends a wait for another deadline, which is ignored
    if (deadline == Clock::time_point::max()) return;
    timer_.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || generation != self->timer_generation_) return;
      self->armed_ = Clock::time_point::max();
      self->finish(true);
    });
  }

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  detail::ParkedWaits* waits_;
  Handler handler_;                                   // the waiting task, while it waits
  std::optional<boost::asio::any_io_executor> work_;  // keeps its context running, while it waits
  std::uint64_t wait_ = 0;                            // counts the waits
  std::uint64_t posted_for_ = 0;                      // the wait that has a posted end
  Clock::time_point armed_ = Clock::time_point::max();
  std::uint64_t timer_generation_ = 0;
  bool pending_ = false;
  TaskWake* prev_ = nullptr;  // in ParkedWaits' list, while the task waits
  TaskWake* next_ = nullptr;
};

namespace detail {

inline void ParkedWaits::park(TaskWake* wake) {
  std::lock_guard lock(mutex_);
  wake->prev_ = nullptr;
  wake->next_ = first_;
  if (first_) first_->prev_ = wake;
  first_ = wake;
}

inline void ParkedWaits::unpark(TaskWake* wake) {
  std::lock_guard lock(mutex_);
  if (wake->prev_) {
    wake->prev_->next_ = wake->next_;
  } else if (first_ == wake) {
    first_ = wake->next_;
  }
  if (wake->next_) wake->next_->prev_ = wake->prev_;
  wake->prev_ = wake->next_ = nullptr;
}

inline void ParkedWaits::shutdown() {
  // Handlers are taken out under the lock and destroyed after it: destroying one destroys its
  // task's frame, which may destroy wakes of this list.
  std::vector<TaskWake::Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    for (auto* wake = first_; wake;) {
      auto* next = wake->next_;
      handlers.emplace_back().swap(wake->handler_);
      wake->work_.reset();
      wake->prev_ = wake->next_ = nullptr;
      wake = next;
    }
    first_ = nullptr;
  }
  handlers.clear();
}

}  // namespace detail

}  // namespace korvanet::server
