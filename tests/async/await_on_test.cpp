#include "async/await_on.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/own_thread.hpp"
#include "async/runtime.hpp"
#include "support/thread_names.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits `wait` on a timer of its own executor; true when it was cancelled.
asio::awaitable<bool> timer_task(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec == asio::error::operation_aborted;
}

// Cancels the waiter on its own strand, as a cancelling parent would, once `after` has passed.
template <class T>
T cancel_while_waiting(asio::strand<asio::io_context::executor_type>& strand, asio::awaitable<T> waiter,
                       std::chrono::microseconds after) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto waiting =
      asio::co_spawn(strand, std::move(waiter), asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  asio::steady_timer delay(strand, after);
  delay.async_wait([signal](boost::system::error_code) { signal->emit(asio::cancellation_type::terminal); });
  return waiting.get();
}

TEST(AwaitOn, CancellingTheWaiterCancelsTheTaskOnItsOwnThread) {
  Runtime runtime;
  auto strand = asio::make_strand(runtime.io());
  auto ended = cancel_while_waiting(strand, run_on_own_thread("test-own", timer_task(60s)), 5ms);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

TEST(AwaitOn, ACancellationThatMeetsTheEndOfTheTaskIsHarmless) {
  Runtime runtime;
  auto strand = asio::make_strand(runtime.io());
  for (int round = 0; round < 600; ++round) {
    // The task ends within a few tens of microseconds, about when the emit comes.
    auto wait = std::chrono::microseconds(round % 60);
    auto ended = cancel_while_waiting(
        strand, await_on(asio::make_strand(runtime.io()), timer_task(std::chrono::milliseconds(0))), wait);
    (void)ended;
    auto on_thread = cancel_while_waiting(strand, run_on_own_thread("test-own", timer_task(0ms)), wait);
    ASSERT_TRUE(on_thread);
  }
}

// A listener on its own thread that holds `held` and never ends by itself.
asio::awaitable<bool> endless_listener([[maybe_unused]] std::shared_ptr<int> held,
                                       std::shared_ptr<std::promise<void>> started) {
  started->set_value();
  co_return co_await timer_task(std::chrono::hours(1));
}

asio::awaitable<void> await_endless_listener(std::shared_ptr<int> held, std::shared_ptr<std::promise<void>> started) {
  auto listening = run_on_own_thread("test-endless", endless_listener(std::move(held), std::move(started)));
  co_await std::move(listening);
}

TEST(AwaitOn, ATaskOnItsOwnThreadEndsWithTheRuntimeOfItsWaiter) {
  // A server whose listener tasks nobody cancels before the runtime ends (a desktop shut down while
  // serving): the listener's thread must not go on holding its socket and the state.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> weak = held;
  auto started = std::make_shared<std::promise<void>>();
  {
    Runtime runtime;
    asio::co_spawn(asio::make_strand(runtime.io()), await_endless_listener(std::move(held), started), asio::detached);
    started->get_future().wait();
    EXPECT_EQ(testing::threads_named("test-endless"), 1);
  }
  EXPECT_EQ(testing::threads_named("test-endless"), 0);
  EXPECT_TRUE(weak.expired());
}

TEST(AwaitOn, TheTasksExceptionReachesTheWaiter) {
  Runtime runtime;
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  };
  auto waiting = asio::co_spawn(runtime.io(), await_on(asio::make_strand(runtime.io()), failing()), asio::use_future);
  EXPECT_THROW(waiting.get(), std::runtime_error);
}

}  // namespace
}  // namespace korvanet::server
