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

}  // namespace
}  // namespace korvanet::server
