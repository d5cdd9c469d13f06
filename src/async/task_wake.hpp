// A wake-up for one task that waits on several sources (broadcast receivers, a deadline).
//
// The task and its wake share one executor (a strand, or a single-threaded context). `waker()`
// gives a callback for BroadcastReceiver::set_waker that may run on any thread: it posts the wake
// to that executor, so a wake that comes between the task's last look and its wait is never lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanet::server {

class TaskWake : public std::enable_shared_from_this<TaskWake> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<TaskWake> make(boost::asio::any_io_executor executor) {
    return std::shared_ptr<TaskWake>(new TaskWake(std::move(executor)));
  }

  // From the task's own executor.
  void notify() {
    pending_ = true;
    timer_.cancel();
  }

  // From any thread.
  std::function<void()> waker() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) boost::asio::post(self->timer_.get_executor(), [self] { self->notify(); });
    };
  }

  // Returns at the first notify since the last wait, at `deadline`, or when the waiting task is
  // cancelled; false only in the last case.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline = Clock::time_point::max()) {
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    co_return !ec;
  }

 private:
  explicit TaskWake(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace korvanet::server
