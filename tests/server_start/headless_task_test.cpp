// The headless server task as headless mode spawns it: nobody joins it, so what ends it by an
// exception must stop the process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "async/runtime.hpp"
#include "async/task_scope.hpp"
#include "hub/server_start.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;

class HeadlessServerTask : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void spawn(ServerServices services) {
    auto state = build_companion_state({dir_.path()});
    if (!state) throw std::runtime_error(state.error());
    spawn_or_fatal(runtime_.io().get_executor(),
                   run_headless_companion_server(std::move(*state), "127.0.0.1:0", std::move(services)),
                   "headless companion server");
  }

  Runtime runtime_;
  testing::TempDir dir_;
};

TEST_F(HeadlessServerTask, AnExceptionOutOfTheTaskIsFatal) {
  ServerServices services;
  services.set_task(kMediaTickTask,
                    [](const ServerStartInfo&) -> asio::awaitable<void> { throw std::runtime_error("tick exploded"); });
  EXPECT_EXIT(
      {
        spawn(std::move(services));
        // Only bounds the wait for the fatal stop.
        std::this_thread::sleep_for(std::chrono::seconds(60));
      },
      ::testing::ExitedWithCode(101), "headless companion server failed: tick exploded \\(");
}

TEST_F(HeadlessServerTask, AFailedStartIsReportedAndTheProcessGoesOn) {
  ServerServices services;
  auto ended = std::make_shared<std::promise<void>>();
  ::testing::internal::CaptureStderr();
  auto state = build_companion_state({dir_.path()});
  ASSERT_TRUE(state) << state.error();
  spawn_or_fatal(
      runtime_.io().get_executor(),
      [](CompanionState s, ServerServices v, std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
        auto run = run_headless_companion_server(std::move(s), "127.0.0.1:65533", std::move(v));
        co_await std::move(run);
        done->set_value();
      }(std::move(*state), std::move(services), ended),
      "headless companion server");
  ended->get_future().get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to run Korvanet companion server: invalid secure companion port\n");
}

}  // namespace
}  // namespace korvanet::server
