#include "async/task_wake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One wait on `wake` as a task on `io`; `result` is set when it returns.
void spawn_wait(asio::io_context& io, std::shared_ptr<TaskWake> wake, std::optional<bool>& result,
                TaskWake::Clock::time_point deadline = TaskWake::Clock::time_point::max(),
                asio::cancellation_slot slot = {}) {
  asio::co_spawn(
      io,
      [](std::shared_ptr<TaskWake> wake, TaskWake::Clock::time_point deadline) -> asio::awaitable<bool> {
        auto waiting = wake->wait_until(deadline);
        co_return co_await std::move(waiting);
      }(wake, deadline),
      asio::bind_cancellation_slot(slot, [&result](std::exception_ptr, bool woken) { result = woken; }));
}

TEST(TaskWake, AWaitEndsAtANotifyADeadlineOrACancel) {
  enum class Ending { notify_before, notify_during, deadline, past_deadline, cancel };
  struct Case {
    const char* what;
    Ending ending;
    bool expected;
  };
  const Case cases[] = {
      {"a notify before the wait", Ending::notify_before, true},
      {"a notify while waiting", Ending::notify_during, true},
      {"the deadline", Ending::deadline, true},
      {"a deadline already past", Ending::past_deadline, true},
      {"the waiting task cancelled", Ending::cancel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto wake = TaskWake::make(io.get_executor());
    asio::cancellation_signal signal;
    std::optional<bool> result;
    auto deadline = TaskWake::Clock::time_point::max();
    if (c.ending == Ending::deadline) deadline = TaskWake::Clock::now() + 20ms;
    if (c.ending == Ending::past_deadline) deadline = TaskWake::Clock::now() - 1s;
    if (c.ending == Ending::notify_before) wake->notify();
    spawn_wait(io, wake, result, deadline, signal.slot());
    io.poll();
    if (c.ending == Ending::notify_during) {
      EXPECT_FALSE(result);
      asio::post(io, [&] { wake->notify(); });
    }
    if (c.ending == Ending::cancel) {
      EXPECT_FALSE(result);
      asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    }
    io.run_for(2s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(TaskWake, ANotifyEndsOnlyTheWaitItCameIn) {
  asio::io_context io;
  auto wake = TaskWake::make(io.get_executor());
  std::optional<bool> first, second;
  // The deadline's timer outlives the first wait; its expiry must not end the second one.
  spawn_wait(io, wake, first, TaskWake::Clock::now() + 30ms);
  io.poll();
  asio::post(io, [&] { wake->notify(); });
  io.poll();
  ASSERT_TRUE(first);
  spawn_wait(io, wake, second);
  io.restart();
  io.run_for(100ms);
  EXPECT_FALSE(second);
  asio::post(io, [&] { wake->notify(); });
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(second, true);
}

TEST(TaskWake, AWaitingTaskKeepsItsContextRunning) {
  asio::io_context io;
  auto wake = TaskWake::make(io.get_executor());
  std::optional<bool> result;
  spawn_wait(io, wake, result);
  std::thread other([waker = wake->waker()] {
    std::this_thread::sleep_for(50ms);
    waker();
  });
  io.run();  // returns only once the task has ended
  other.join();
  EXPECT_EQ(result, true);
}

TEST(TaskWake, AContextDestroyedWhileATaskWaitsFreesTheTaskAndItsWake) {
  std::weak_ptr<TaskWake> left;
  {
    asio::io_context io;
    auto wake = TaskWake::make(io.get_executor());
    left = wake;
    // The task's frame owns the wake, as the outbound task's does.
    asio::co_spawn(
        io,
        [](std::shared_ptr<TaskWake> wake) -> asio::awaitable<void> {
          for (;;) {
            auto waiting = wake->wait_until();
            co_await std::move(waiting);
          }
        }(std::move(wake)),
        asio::detached);
    io.poll();
  }
  EXPECT_TRUE(left.expired());
}

TEST(TaskWake, WakersFromOtherThreadsResumeTheTaskEveryTime) {
  asio::io_context io;
  auto wake = TaskWake::make(io.get_executor());
  std::atomic<int> sent{0};
  int seen = 0;
  constexpr int kWakes = 2000;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Each wake is counted once it has been seen; a wake that comes before the wait is kept.
        while (seen < kWakes) {
          if (seen < sent.load()) {
            ++seen;
            continue;
          }
          auto waiting = wake->wait_until();
          co_await std::move(waiting);
        }
      },
      asio::detached);
  std::thread sender([&, waker = wake->waker()] {
    for (int i = 0; i < kWakes; ++i) {
      ++sent;
      waker();
    }
  });
  io.run();  // ends once the task has seen every wake
  sender.join();
  EXPECT_EQ(seen, kWakes);
}

}  // namespace
}  // namespace korvanet::server
