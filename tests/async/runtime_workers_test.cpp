#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"

namespace korvanet::server {
namespace {

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Work that ends only when every I/O worker holds a piece of it at the same time.
void all_workers_together(Runtime& runtime) {
  std::latch together(cores());
  std::vector<std::future<void>> pieces;
  for (unsigned i = 0; i < cores(); ++i) {
    pieces.push_back(
        boost::asio::post(runtime.io(), boost::asio::use_future([&together] { together.arrive_and_wait(); })));
  }
  for (auto& piece : pieces) ASSERT_EQ(piece.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(RuntimeWorkers, OneFirstRunsWorkAndStartsTheRestOnRequest) {
  Runtime runtime(Runtime::Workers::one_first);
  boost::asio::post(runtime.io(), boost::asio::use_future([] {})).get();

  runtime.start_all_workers();
  runtime.start_all_workers();  // a second call changes nothing
  all_workers_together(runtime);
}

TEST(RuntimeWorkers, EndsWithOnlyTheFirstWorkerStarted) {
  std::promise<void> ran;
  {
    Runtime runtime(Runtime::Workers::one_first);
    boost::asio::post(runtime.io(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }  // joins the one worker it started
}

// Before its workers, a caller-first runtime runs handlers only on the thread that asks it to,
// which returns when its condition holds or when a handler has started the workers.
TEST(RuntimeWorkers, CallerFirstRunsTheStartOnTheCallingThread) {
  Runtime runtime(Runtime::Workers::caller_first);
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on;
  int remaining = 3;
  for (int i = 0; i < 3; ++i) {
    boost::asio::post(runtime.io(), [&] {
      ran_on.push_back(std::this_thread::get_id());
      --remaining;
    });
  }
  runtime.run_here_until([&] { return remaining == 0; });
  ASSERT_EQ(ran_on.size(), 3u);
  for (const auto& id : ran_on) EXPECT_EQ(id, caller);

  boost::asio::post(runtime.io(), [&] { runtime.start_all_workers(); });
  runtime.run_here_until([] { return false; });  // returns once the workers run
  all_workers_together(runtime);
}

}  // namespace
}  // namespace korvanet::server
