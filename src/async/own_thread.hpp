// A task served by a thread of its own: for latency-bound listeners whose every completion would
// otherwise resume on whichever runtime thread is free.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/await_on.hpp"
#include "async/runtime.hpp"
#include "common/result.hpp"
#include "platform/named_thread.hpp"

namespace korvanet::server {

// An io_context with one thread named `name` running it until finish() or end().
class OwnThreadContext {
 public:
  OwnThreadContext() = default;
  OwnThreadContext(const OwnThreadContext&) = delete;
  OwnThreadContext& operator=(const OwnThreadContext&) = delete;
  ~OwnThreadContext() { end(); }

  boost::asio::io_context& io() { return *io_; }
  Status start(std::string name) {
    auto thread = platform::spawn_named_thread(std::move(name), [io = io_.get()] { io->run(); });
    if (!thread) return fail(thread.error());
    thread_ = std::move(*thread);
    return {};
  }
  // Lets the thread end once what is left on the context has run, and joins it.
  void finish() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // Stops the context, joins the thread and destroys what is left on it: its tasks unfinished, and
  // whatever awaits them is unwound through its own executor. Idempotent; not beside finish().
  void end() {
    if (!io_) return;
    io_->stop();
    if (thread_.joinable()) thread_.join();
    work_.reset();
    auto io = std::move(io_);
    io.reset();
  }

 private:
  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>(1);
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_->get_executor()};
  std::thread thread_;
};

// The runtime whose context `executor` runs on, or null (a test's own context).
inline Runtime* runtime_of(const boost::asio::any_io_executor& executor) {
  Runtime* runtime = Runtime::current_or_null();
  if (!runtime) return nullptr;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return &context == static_cast<boost::asio::execution_context*>(&runtime->io()) ? runtime : nullptr;
}

// Runs `task` on a new thread called `name` and waits for its result; cancelling the waiting task
// cancels `task`. The thread is joined before this returns, or, should the wait outlast the runtime
// it runs on, at the runtime's end. The error when it cannot be started.
template <class T>
boost::asio::awaitable<Result<T>> run_on_own_thread(std::string name, boost::asio::awaitable<T> task) {
  auto context = std::make_shared<OwnThreadContext>();
  if (auto started = context->start(std::move(name)); !started) co_return fail(started.error());
  if (Runtime* runtime = runtime_of(co_await boost::asio::this_coro::executor)) runtime->adopt(context);
  auto operation = await_on(context->io().get_executor(), std::move(task));
  T value = co_await std::move(operation);
  context->finish();
  co_return value;
}

}  // namespace korvanet::server
