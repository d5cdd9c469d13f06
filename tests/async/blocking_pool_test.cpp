#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "support/thread_names.hpp"

namespace korvanet::server {
namespace {

// Threads of this process whose name starts with the blocking pool's.
int blocking_threads() { return testing::threads_named("korvanet-blocki"); }

std::future<void> blocking(Runtime& runtime, std::function<void()> fn) {
  return boost::asio::co_spawn(runtime.io(), run_blocking(std::move(fn)), boost::asio::use_future);
}

TEST(BlockingPool, StartsThreadsOnlyForWorkThatWouldOtherwiseWait) {
  Runtime runtime;
  EXPECT_EQ(blocking_threads(), 0);

  // One piece after another: the first thread serves them all.
  for (int i = 0; i < 5; ++i) blocking(runtime, [] {}).get();
  EXPECT_EQ(blocking_threads(), 1);

  // Eight pieces that only end together must all run at once.
  std::latch together(8);
  std::vector<std::future<void>> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back(blocking(runtime, [&together] { together.arrive_and_wait(); }));
  for (auto& piece : pieces) ASSERT_EQ(piece.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(blocking_threads(), 8);

  // Posted work is announced the same way and runs on a thread already there.
  std::promise<void> ran;
  runtime.post_blocking([&ran] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_EQ(blocking_threads(), 8);
}

TEST(BlockingPool, NeverGrowsPastItsCap) {
  Runtime runtime;
  // 40 pieces held open while they start: 32 run, the rest wait for a free thread.
  std::latch release(1);
  std::atomic<int> started{0};
  std::vector<std::future<void>> pieces;
  for (int i = 0; i < 40; ++i) {
    pieces.push_back(blocking(runtime, [&] {
      ++started;
      release.wait();
    }));
  }
  while (started.load() < 32) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(blocking_threads(), 32);
  release.count_down();
  for (auto& piece : pieces) ASSERT_EQ(piece.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(started.load(), 40);
  EXPECT_EQ(blocking_threads(), 32);
}

// A waiting task cancelled just as its work ends (a server stopping while the media tick reads
// the media session) must neither crash nor lose the work's end.
TEST(BlockingPool, ACancellationThatMeetsTheEndOfTheWorkIsHarmless) {
  Runtime runtime;
  auto strand = boost::asio::make_strand(runtime.io());
  for (int round = 0; round < 300; ++round) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    std::atomic<bool> ran{false};
    auto waiting = boost::asio::co_spawn(
        strand, [&]() -> boost::asio::awaitable<void> { co_await run_blocking([&] { ran = true; }); },
        boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
    // Emitted on the runtime, as a cancelling parent would, while the work may be ending.
    boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::all); });
    waiting.get();
    EXPECT_TRUE(ran);
  }
}

// A task of a context that ends while its blocking work still runs (a cable thread's session at
// exit): the task is freed with its context, and the work's end, before or while the runtime ends,
// touches nothing of the context.
TEST(BlockingPool, AContextThatEndsBeforeItsTasksWorkIsLeftAlone) {
  for (const bool end_with_the_runtime : {false, true}) {
    SCOPED_TRACE(end_with_the_runtime ? "the work ends as the runtime ends" : "the work ends before the runtime");
    std::optional<Runtime> runtime(std::in_place);
    std::latch started(1);
    std::latch release(1);
    std::atomic<bool> ended{false};
    auto frame_token = std::make_shared<int>(0);
    std::weak_ptr<int> frame = frame_token;
    {
      boost::asio::io_context cable(1);
      auto work = boost::asio::make_work_guard(cable);
      std::thread thread([&cable] { cable.run(); });
      boost::asio::co_spawn(
          cable,
          [](std::shared_ptr<int> token, std::latch& started, std::latch& release,
             std::atomic<bool>& ended) -> boost::asio::awaitable<void> {
            auto waiting = run_blocking([&] {
              started.count_down();
              release.wait();
              ended = true;
              return 1;
            });
            co_await std::move(waiting);
            ADD_FAILURE() << "resumed after its context ended";
            token.reset();
          }(std::move(frame_token), started, release, ended),
          boost::asio::detached);
      started.wait();
      cable.stop();
      thread.join();
    }
    EXPECT_TRUE(frame.expired());
    std::thread releasing;
    if (end_with_the_runtime) {
      releasing = std::thread([&release] { release.count_down(); });
    } else {
      release.count_down();
    }
    runtime.reset();  // joins the pool, so the work has ended
    if (releasing.joinable()) releasing.join();
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace korvanet::server
