// Start-up control; starts servers on loopback inside the test's private network namespace.
#include "server/service_startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "companion/companion.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class ServiceStartupTest : public ::testing::Test {
 protected:
  CompanionState state() {
    auto built = build_companion_state({dir_.path()});
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }
  Result<StartupPreflightStatus> wait() {
    return asio::co_spawn(runtime_.io(), wait_for_companion_start(startup_, checklist()), asio::use_future).get();
  }
  // Stands in for the platform's checklist: one row that follows the flag it is given.
  SetupChecklist checklist() {
    return [runs = checklist_runs_](bool started) {
      ++*runs;
      return StartupPreflightStatus{
          false,
          "windows",
          started,
          true,
          {{"connections", "Local and USB connections", "detail", started ? "ready" : "pending", true}}};
    };
  }
  std::optional<std::string> stored_error() { return *startup_.startup_error->lock_or_fatal(); }

  Runtime runtime_;
  testing::TempDir dir_;
  ServiceStartup startup_;
  std::shared_ptr<std::atomic<int>> checklist_runs_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ServiceStartupTest, RetryAfterAFailedStartSucceedsOnceThePortIsFree) {
  {
    asio::io_context io;
    tcp::acceptor occupant(io, {asio::ip::make_address("127.0.0.1"), 5000});
    spawn_companion_server(runtime_.io(), startup_, state(), companion::server_services(), "127.0.0.1:5000");
    auto failed = wait();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Korvanet could not start its connection services: Address already in use");
    for (int i = 0; i < 100 && startup_.starting->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(startup_.started->load());
    EXPECT_FALSE(startup_.starting->load());
    EXPECT_EQ(stored_error(), "Address already in use");
  }
  spawn_companion_server(runtime_.io(), startup_, state(), companion::server_services(), "127.0.0.1:5000");
  ASSERT_TRUE(wait());
  EXPECT_TRUE(startup_.started->load());
  EXPECT_TRUE(startup_.starting->load());
  EXPECT_EQ(stored_error(), std::nullopt);
}

TEST_F(ServiceStartupTest, AStartedServerIsAnsweredWithThePreflightStatus) {
  spawn_companion_server(runtime_.io(), startup_, state(), companion::server_services(), "127.0.0.1:5000");
  auto answered = wait();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(to_json_value(*answered).dump(),
            R"({"developmentMode":false,"platform":"windows","servicesStarted":true,"canStart":true,)"
            R"("checks":[{"id":"connections","label":"Local and USB connections","detail":"detail",)"
            R"("state":"ready","required":true}]})");
  EXPECT_EQ(checklist_runs_->load(), 1);
  // While running: answered again at once, and no second server starts.
  spawn_companion_server(runtime_.io(), startup_, state(), companion::server_services(), "127.0.0.1:5000");
  ASSERT_TRUE(wait());
  EXPECT_EQ(checklist_runs_->load(), 2);
}

TEST_F(ServiceStartupTest, AChecklistThatThrowsIsAnErrorOfTheInspection) {
  SetupChecklist broken = [](bool) -> StartupPreflightStatus { throw std::runtime_error("probe crashed"); };
  auto inspected = asio::co_spawn(runtime_.io(), inspect_desktop_setup(startup_, broken), asio::use_future).get();
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(), "could not inspect desktop setup: probe crashed");
  auto fine = asio::co_spawn(runtime_.io(), inspect_desktop_setup(startup_, checklist()), asio::use_future).get();
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->services_started);
  EXPECT_EQ(fine->checks.at(0).state, "pending");
}

TEST_F(ServiceStartupTest, APoisonedStartupErrorLockIsFatalWhileWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  try {
    auto held = startup_.startup_error->lock_or_fatal();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EXIT(wait(), ::testing::ExitedWithCode(101), "startup error lock poisoned\n");
}

TEST_F(ServiceStartupTest, ConcurrentStartsRunOneServerTask) {
  auto tasks = std::make_shared<std::atomic<int>>(0);
  ServerServices services = companion::server_services();
  services.set_task(kMediaTickTask, [tasks](const ServerStartInfo&) -> asio::awaitable<void> {
    ++*tasks;
    co_return;
  });
  spawn_companion_server(runtime_.io(), startup_, state(), services, "127.0.0.1:5000");
  spawn_companion_server(runtime_.io(), startup_, state(), services, "127.0.0.1:5000");
  ASSERT_TRUE(wait());
  spawn_companion_server(runtime_.io(), startup_, state(), services, "127.0.0.1:5000");  // while running
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tasks->load(), 1);
}

class AutostartStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KORVANET_CONFIG_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KORVANET_CONFIG_DIR"); }
  void registry(const nlohmann::json& value) { testing::write_text(dir_ / "emulated-registry.json", value.dump()); }
  testing::TempDir dir_;
};

TEST_F(AutostartStatusTest, EnabledOnlyWithARunEntryThatIsNotMarkedDisabled) {
  const std::string run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string approved = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  const nlohmann::json entry = {{"Korvanet", {{"type", "REG_SZ"}, {"data", "C:\\Korvanet\\korvanet.exe"}}}};
  auto approval = [](const char* hex) { return nlohmann::json{{"Korvanet", {{"type", "REG_BINARY"}, {"data", hex}}}}; };
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {nlohmann::json::object(), false},
      {{{run, entry}}, true},
      {{{"software\\microsoft\\windows\\currentversion\\run", entry}}, true},
      {{{run, entry}, {approved, approval("020000000000000000000000")}}, true},
      {{{run, entry}, {approved, approval("030000000000000000000000")}}, false},
      {{{approved, approval("020000000000000000000000")}}, false},
  };
  for (const auto& [content, enabled] : cases) {
    registry(content);
    auto status = autostart_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->enabled, enabled) << content.dump();
    EXPECT_TRUE(status->supported);
    EXPECT_FALSE(status->requires_installation);
  }
  std::filesystem::remove(dir_ / "emulated-registry.json");
  EXPECT_FALSE(autostart_status()->enabled);
}

TEST_F(AutostartStatusTest, UnreadableSettingIsReportedWithItsReason) {
  registry({{"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", {{"Korvanet", {{"type", "REG_SZ"}}}}}});
  auto status = autostart_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "could not read startup setting: malformed registry value Korvanet");
}

TEST(AutostartStatusJsonTest, KeysInDeclarationOrder) {
  EXPECT_EQ(to_json_value(AutostartStatus{true, true, false}).dump(),
            R"({"supported":true,"enabled":true,"requiresInstallation":false})");
}

}  // namespace
}  // namespace korvanet::server
