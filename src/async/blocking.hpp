// Blocking work from a task: it runs on the runtime's blocking pool while the task is suspended, so
// no I/O worker is held up.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace korvanet::server {

namespace detail {

class BlockingWait;

// The tasks of one execution context that wait for blocking work. It outlives the context: the pool
// may finish a piece after the context has gone, and then finds nobody to resume.
struct BlockingWaitList {
  std::mutex mutex;
  bool closed = false;  // the context has shut down
  BlockingWait* first = nullptr;
};

// Closes the context's list as the context shuts down (before its queue is destroyed), so no
// waiting task outlives the context it would resume on.
class BlockingWaits : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingWaits;
  static inline boost::asio::execution_context::id id;
  explicit BlockingWaits(boost::asio::execution_context& context) : service(context) {}
  const std::shared_ptr<BlockingWaitList>& list() const { return list_; }

 private:
  void shutdown() override;
  std::shared_ptr<BlockingWaitList> list_ = std::make_shared<BlockingWaitList>();
};

// One task's wait for one piece of blocking work: the suspended task, parked in its context's list,
// and what keeps that context running meanwhile.
class BlockingWait {
 public:
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr)>;

  // From the waiting task, as it suspends. A context already shut down drops the task at once.
  template <class H>
  void park(H handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    list_ =
        boost::asio::use_service<BlockingWaits>(boost::asio::query(executor, boost::asio::execution::context)).list();
    Handler parked(std::move(handler));
    std::unique_lock lock(list_->mutex);
    if (list_->closed) {
      lock.unlock();
      return;
    }
    handler_.swap(parked);  // this Boost's move assignment would wrap the handler in itself
    work_.emplace(
        boost::asio::prefer(boost::asio::any_io_executor(executor), boost::asio::execution::outstanding_work.tracked));
    next_ = list_->first;
    if (next_) next_->prev_ = this;
    list_->first = this;
  }

  // From the pool: resumes the task on its own executor with the work's exception, if any. Posted
  // under the list's lock, so the context cannot shut down in between.
  void finish(std::exception_ptr error) {
    if (!list_) return;
    std::lock_guard lock(list_->mutex);
    if (!handler_) return;
    auto handler = take();
    boost::asio::post(*work_, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
    work_.reset();
  }

  // The work will never run (the pool has stopped): the task is dropped, as Asio drops the handlers
  // of operations that never complete. Its frames unwind on its own executor.
  void abandon() {
    if (!list_) return;
    std::lock_guard lock(list_->mutex);
    if (!handler_) return;
    auto handler = take();  // destroying it only posts the unwinding
    work_.reset();
  }

 private:
  friend class BlockingWaits;

  // Under the list's lock.
  Handler take() {
    if (prev_) {
      prev_->next_ = next_;
    } else if (list_->first == this) {
      list_->first = next_;
    }
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    Handler handler;
    handler.swap(handler_);
    return handler;
  }

  std::shared_ptr<BlockingWaitList> list_;
  Handler handler_;                                   // the waiting task, while parked
  std::optional<boost::asio::any_io_executor> work_;  // keeps its context running, while parked
  BlockingWait* prev_ = nullptr;
  BlockingWait* next_ = nullptr;
};

inline void BlockingWaits::shutdown() {
  // Handlers and work are taken out under the lock and destroyed after it: destroying a handler
  // unwinds its task's frames, which may start other waits.
  std::vector<BlockingWait::Handler> handlers;
  std::vector<boost::asio::any_io_executor> work;
  {
    std::lock_guard lock(list_->mutex);
    list_->closed = true;
    while (auto* wait = list_->first) {
      handlers.push_back(wait->take());
      if (wait->work_) work.push_back(std::move(*std::exchange(wait->work_, std::nullopt)));
    }
  }
  handlers.clear();
  work.clear();
}

// What the pool carries for one piece: the result slot and the wait. Dropped unrun, it abandons the
// wait.
template <class R>
struct BlockingPiece {
  struct Shared {
    BlockingWait wait;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  BlockingPiece() = default;
  BlockingPiece(BlockingPiece&& other) noexcept = default;
  BlockingPiece& operator=(BlockingPiece&&) = delete;
  ~BlockingPiece() {
    if (shared) shared->wait.abandon();
  }
};

}  // namespace detail

// `fn()` on the blocking pool of the current runtime; an exception it throws is rethrown here. `fn`
// cannot be cancelled, and the waiting task is resumed only on its own executor, while that
// executor's context exists: a task whose context shuts down first is dropped with it.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  Runtime& runtime = Runtime::current();
  auto ticket = runtime.blocking_work();
  auto& pool = runtime.blocking_pool(ticket);
  detail::BlockingPiece<R> piece;
  auto shared = piece.shared;
  auto job = [fn = std::move(fn), piece = std::move(piece), ticket = std::move(ticket)]() mutable {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        piece.shared->result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    { auto held = std::move(ticket); }  // dropped as the work ends, before its result is delivered
    std::exchange(piece.shared, nullptr)->wait.finish(error);
  };
  // Parked before the job is posted, so the job always finds the waiting task. The operation is
  // made before the await: g++ 12 mishandles temporaries of an awaited expression when the frame is
  // destroyed while suspended.
  auto waiting = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      [&pool, &job, shared](auto handler) {
        shared->wait.park(std::move(handler));
        boost::asio::post(pool, std::move(job));
      },
      boost::asio::use_awaitable);
  co_await std::move(waiting);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*shared->result);
  }
}

}  // namespace korvanet::server
