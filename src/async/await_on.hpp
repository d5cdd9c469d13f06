// A task run on another executor and awaited, with the waiting task's cancellation passed on.
//
// Asio's own forwarding (co_spawn with use_awaitable) posts the emit with a pointer into the
// waiting task's slot, which the waiting task frees as soon as the work ends, so an emit that meets
// the end of the work touches freed memory. Here the signal is shared by both sides and emitted
// only on the task's own executor.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanet::server {

// Runs `task` on `executor` and waits for its result (or its exception). The caller must keep
// `executor`'s context running until this returns; afterwards nothing more is posted to it.
template <class T, class Executor>
boost::asio::awaitable<T> await_on(Executor executor, boost::asio::awaitable<T> task) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([signal, executor](boost::asio::cancellation_type type) {
      boost::asio::post(executor, [signal, type] { signal->emit(type); });
    });
  }
  // Disconnects the waiting side first, whichever way the wait ends.
  struct Disconnect {
    boost::asio::cancellation_slot slot;
    ~Disconnect() {
      if (slot.is_connected()) slot.clear();
    }
  } disconnect{slot};
  // Bound to a name first: g++ 12 mishandles temporaries of an awaited call when the frame is
  // destroyed while suspended.
  auto operation = boost::asio::co_spawn(
      executor, std::move(task), boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
  co_return co_await std::move(operation);
}

}  // namespace korvanet::server
