// Blocking work from a task: it runs on the runtime's blocking pool while the task is suspended,
// so no I/O worker is held up.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace korvanet::server {

// `fn()` on the blocking pool of the current runtime; an exception it throws is rethrown here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // The operation is made before the await: g++ 12 mishandles temporaries of an awaited expression
  // when the frame is destroyed while suspended.
  Runtime& runtime = Runtime::current();
  auto ticket = runtime.blocking_work();
  auto& pool = runtime.blocking_pool(ticket);
  // `fn` cannot be cancelled, so the waiting task's cancellation is not passed on: Asio's forwarding
  // across executors can emit on a signal the waiting side has just freed as `fn` ends.
  auto operation = boost::asio::co_spawn(
      pool,
      [fn = std::move(fn), ticket = std::move(ticket)]() mutable -> boost::asio::awaitable<R> {
        auto held = std::move(ticket);  // dropped as the work ends, before its result is delivered
        co_return fn();
      },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  co_return co_await std::move(operation);
}

}  // namespace korvanet::server
