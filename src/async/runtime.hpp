// The multi-threaded async runtime: one I/O worker per processor core and a blocking pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace korvanet::server {

class OwnThreadContext;

class Runtime {
 public:
  // `all`: one I/O worker per core from the start. `one_first`: a single one until
  // `start_all_workers()`, for a start that brings its listener up before the rest of the threads.
  // `caller_first`: none until then; the thread that calls `run_here_until` runs the start itself,
  // with no hand-off to a thread that has yet to be scheduled.
  enum class Workers { all, one_first, caller_first };
  explicit Runtime(Workers workers = Workers::all);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops every task still running and joins the workers.
  ~Runtime();

  boost::asio::io_context& io() { return io_; }

  // Starts the I/O workers not running yet; from any thread, and at most once in effect.
  void start_all_workers();

  // Runs handlers on the calling thread until `done()` holds or I/O workers run (once the handler
  // that started them returns); `done()` is asked after each handler. For `caller_first`.
  void run_here_until(const std::function<bool()>& done);

  // The blocking pool starts its threads as work arrives ("korvanet-blocking-N", at most 32): a
  // new one only when every thread has work, so an idle process holds none and a quiet one few.
  // Each piece of work is announced with `blocking_work()`, whose ticket is dropped when the
  // work has run.
  class BlockingTicket {
   public:
    explicit BlockingTicket(Runtime* runtime) : runtime_(runtime) {}
    BlockingTicket(BlockingTicket&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
    BlockingTicket& operator=(BlockingTicket&&) = delete;
    ~BlockingTicket() {
      if (runtime_) runtime_->blocking_outstanding_.fetch_sub(1);
    }

   private:
    Runtime* runtime_;
  };
  [[nodiscard]] BlockingTicket blocking_work();
  // The pool, for work that holds a ticket (unannounced work may wait for a thread that never starts).
  boost::asio::thread_pool& blocking_pool(const BlockingTicket&) { return blocking_; }
  // `fn()` on the blocking pool, announced.
  template <class F>
  void post_blocking(F fn) {
    boost::asio::post(blocking_, [fn = std::move(fn), ticket = blocking_work()]() mutable { fn(); });
  }

  // A context that runs a task of this runtime's on a thread of its own: a task still on it when the
  // runtime ends (its waiter was never cancelled) ends then, so no thread of it outlives the runtime
  // holding what the task was given.
  void adopt(const std::shared_ptr<OwnThreadContext>& context);

  // The process's runtime while one exists (the last one created); fatal when there is none.
  static Runtime& current();
  // The same, or null when there is none (before the first, or once it has ended).
  static Runtime* current_or_null();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Before the pool: work the pool drops unrun at its end still drops its ticket.
  std::atomic<std::size_t> blocking_outstanding_{0};
  boost::asio::thread_pool blocking_{0};  // threads attach themselves as they start
  std::mutex blocking_mutex_;             // over the two below
  std::vector<std::thread> blocking_threads_;
  bool blocking_stopped_ = false;
  // With `workers_mutex_` held: starts workers until there are `count`.
  void add_workers(std::size_t count);
  std::mutex workers_mutex_;  // over the two below
  std::vector<std::thread> workers_;
  bool workers_stopped_ = false;
  std::mutex own_contexts_mutex_;
  std::vector<std::weak_ptr<OwnThreadContext>> own_contexts_;
};

}  // namespace korvanet::server
