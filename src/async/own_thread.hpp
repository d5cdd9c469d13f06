// A task served by a thread of its own: for latency-bound listeners whose every completion would
// otherwise resume on whichever runtime thread is free.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/await_on.hpp"
#include "common/result.hpp"
#include "platform/named_thread.hpp"

namespace korvanet::server {

// An io_context with one thread named `name` running it until finish().
class OwnThreadContext {
 public:
  OwnThreadContext() = default;
  OwnThreadContext(const OwnThreadContext&) = delete;
  OwnThreadContext& operator=(const OwnThreadContext&) = delete;
  // Stops the context (tasks still on it are destroyed unfinished) and joins the thread.
  ~OwnThreadContext() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  boost::asio::io_context& io() { return io_; }
  Status start(std::string name) {
    auto thread = platform::spawn_named_thread(std::move(name), [this] { io_.run(); });
    if (!thread) return fail(thread.error());
    thread_ = std::move(*thread);
    return {};
  }
  // Lets the thread end once what is left on the context has run, and joins it.
  void finish() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// Runs `task` on a new thread called `name` and waits for its result; cancelling the waiting task
// cancels `task`. The thread is joined before this returns; the error when it cannot be started.
template <class T>
boost::asio::awaitable<Result<T>> run_on_own_thread(std::string name, boost::asio::awaitable<T> task) {
  auto context = std::make_unique<OwnThreadContext>();
  if (auto started = context->start(std::move(name)); !started) co_return fail(started.error());
  auto operation = await_on(context->io().get_executor(), std::move(task));
  T value = co_await std::move(operation);
  context->finish();
  co_return value;
}

}  // namespace korvanet::server
