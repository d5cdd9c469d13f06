#include "system/metrics_worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "hub/trackpad_activity.hpp"
#include "system/fixture_tree.hpp"

namespace korvanet::system {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct StopTicking {};

// Time moves only when the worker sleeps, or when a sample says it took time.
class FakeClock final : public server::TickClock {
 public:
  explicit FakeClock(milliseconds horizon) : horizon_(origin() + horizon) {}
  static server::SteadyTime origin() { return server::SteadyTime{} + std::chrono::hours(1000); }
  server::SteadyTime now() const override { return now_; }
  asio::awaitable<void> sleep_until(server::SteadyTime deadline) override {
    if (deadline > horizon_) throw StopTicking{};
    if (deadline > now_) now_ = deadline;
    co_return;
  }
  void advance(milliseconds by) { now_ += by; }
  long elapsed_ms() const { return std::chrono::duration_cast<milliseconds>(now_ - origin()).count(); }

 private:
  server::SteadyTime now_ = origin();
  server::SteadyTime horizon_;
};

class MetricsWorkerTest : public ::testing::Test {
 protected:
  MetricsWorkerTest() {
    auto built = server::build_companion_state({dir_.path()});
    if (!built) throw std::runtime_error(built.error());
    state_ = std::make_unique<server::CompanionState>(std::move(*built));
    tree_.write("proc/stat", "cpu 1 0 0 1 0 0 0 0\n");
    tree_.write("proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 50 kB\n");
    tree_.write("proc/net/dev", "h\nh\n eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  }
  server::AppState& app() { return state_->app; }

  struct Run {
    std::vector<nlohmann::json> patches;
  };

  // Runs the worker until the clock passes `horizon`.
  Run run(milliseconds horizon, std::function<std::size_t(long at)> screens = {},
          std::function<std::string(long at)> stamp = {}) {
    auto clock = std::make_shared<FakeClock>(horizon);
    Run out;
    SystemMetricsSeams seams;
    seams.second_screen_session_count = [&] { return screens ? screens(clock->elapsed_ms()) : 0; };
    seams.stamp = [&] { return stamp ? stamp(clock->elapsed_ms()) : "t" + std::to_string(clock->elapsed_ms()); };
    seams.make_sampler = [&]() -> Result<SystemSampler> {
      ++samplers_made;
      return SystemSampler::create(
          {std::shared_ptr<platform::SystemInformation>(platform::open_system_information(tree_.roots())),
           [](const auto&) { return std::optional<ScriptRunOutcome>(); }, [&] { return clock->now(); }});
    };
    auto rx = app().device_broadcast.subscribe();
    server::Runtime runtime;
    auto task = [&]() -> asio::awaitable<void> {
      try {
        auto worker = system_metrics_worker(server::clone_app_state(app()), seams, clock);
        co_await std::move(worker);
      } catch (const StopTicking&) {
      }
    };
    asio::co_spawn(runtime.io(), task(), asio::use_future).get();
    for (auto item = rx.try_recv(); item.has_value(); item = rx.try_recv()) {
      out.patches.push_back(nlohmann::json::parse(item.value));
    }
    return out;
  }

  korvanet::testing::TempDir dir_;
  testing::FixtureTree tree_;
  std::unique_ptr<server::CompanionState> state_;
  int samplers_made = 0;
};

TEST_F(MetricsWorkerTest, OnePatchPerTickWithTheStoredRecord) {
  const auto result = run(milliseconds(2500));
  ASSERT_EQ(result.patches.size(), 3u);  // ticks at 0, 1 and 2 s
  for (const auto& patch : result.patches) {
    EXPECT_EQ(patch["type"], "state.patch");
    EXPECT_EQ(patch["state"].size(), 1u);
    EXPECT_EQ(patch["state"]["system"]["memoryTotalBytes"], 102400);
    EXPECT_EQ(patch["state"]["system"]["memoryPercent"], 50.0);
    EXPECT_FALSE(patch["state"]["system"].contains("batteryPercent"));
  }
  EXPECT_EQ(samplers_made, 1);
  auto stored = app().state->with([](server::ServerState& s) { return s.snapshot.system; });
  EXPECT_EQ(*stored, result.patches.back()["state"]["system"]);
}

TEST_F(MetricsWorkerTest, NoPatchWhenNothingChanged) {
  const auto result = run(milliseconds(3500), {}, [](long at) { return at < 2000 ? "early" : "late"; });
  ASSERT_EQ(result.patches.size(), 2u);  // at 0 s (the starting record differs) and at 2 s
  EXPECT_EQ(result.patches[0]["state"]["system"]["updatedAt"], "early");
  EXPECT_EQ(result.patches[1]["state"]["system"]["updatedAt"], "late");
}

TEST_F(MetricsWorkerTest, NoSampleWhileTheTrackpadOrASecondScreenIsActive) {
  ASSERT_TRUE(server::mark_trackpad_activity(app(), FakeClock::origin()));  // active for 3 s
  const auto result = run(milliseconds(5500), [](long at) { return at >= 4000 ? 1u : 0u; });
  // Ticks at 0, 1, 2 s skipped for the trackpad, 4 and 5 s for the second screen: one at 3 s.
  EXPECT_EQ(result.patches.size(), 1u);
}

TEST_F(MetricsWorkerTest, AFailedJobIsLoggedAndTheNextOneMakesANewSampler) {
  std::filesystem::remove(tree_.path() / "proc/meminfo");
  auto first = run(milliseconds(1500));
  EXPECT_TRUE(first.patches.empty());
  EXPECT_EQ(samplers_made, 2);  // one attempt per tick
  tree_.write("proc/meminfo", "MemTotal: 100 kB\nMemAvailable: 50 kB\n");
  auto second = run(milliseconds(500));
  EXPECT_EQ(second.patches.size(), 1u);
}

}  // namespace
}  // namespace korvanet::system
