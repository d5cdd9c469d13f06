// The headless server task as headless mode spawns it: nobody joins it, so what ends it by an
// exception must stop the process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "async/task_scope.hpp"
#include "server/server_start.hpp"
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
      ::testing::ExitedWithCode(101), "headless companion server failed: tick exploded\n");
}

// Headless mode learns from the task when it serves, and after the failure's line why it cannot.
TEST_F(HeadlessServerTask, ReportsServingOrItsFailureAfterTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65533", "invalid secure companion port"},
  };
  for (const auto& [address, error] : cases) {
    SCOPED_TRACE(address);
    auto state = build_companion_state({dir_.path()});
    ASSERT_TRUE(state) << state.error();
    auto reported = std::make_shared<std::promise<std::pair<Status, std::string>>>();
    ::testing::internal::CaptureStderr();
    spawn_or_fatal(
        runtime_.io().get_executor(),
        run_headless_companion_server(std::move(*state), address, ServerServices{},
                                      [reported](const Status& outcome) {
                                        // What had been written when the report came.
                                        reported->set_value({outcome, ::testing::internal::GetCapturedStderr()});
                                      }),
        "headless companion server");
    const auto [outcome, written] = reported->get_future().get();
    if (error.empty()) {
      EXPECT_TRUE(outcome);
      EXPECT_EQ(written, "");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), error);
      EXPECT_EQ(written, "failed to run Korvanet companion server: " + error + "\n");
    }
  }
}

}  // namespace
}  // namespace korvanet::server
