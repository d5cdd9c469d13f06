#include "media/media_tick.hpp"

#include <exception>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/trackpad_activity.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::media {
namespace {

using namespace server;

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct StopTicking {};

// Time moves only when the tick sleeps or a refresh says it took time.
class FakeClock final : public TickClock {
 public:
  explicit FakeClock(milliseconds horizon) : horizon_(origin() + horizon) {}
  static SteadyTime origin() { return SteadyTime{} + std::chrono::hours(1000); }
  SteadyTime now() const override { return now_; }
  asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    if (deadline > horizon_) throw StopTicking{};
    if (deadline > now_) now_ = deadline;
    co_return;
  }
  void advance(milliseconds by) { now_ += by; }
  milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - origin()); }

 private:
  SteadyTime now_ = origin();
  SteadyTime horizon_;
};

class MediaTickTest : public ::testing::Test {
 protected:
  MediaTickTest() {
    auto built = build_companion_state({.config_dir = dir_.path()});
    if (!built) throw std::runtime_error(built.error());
    state_ = std::make_unique<CompanionState>(std::move(*built));
  }
  AppState& app() { return state_->app; }

  // Runs the tick until the clock passes `horizon`; the refresh times, in ms since the start.
  std::vector<long> run(milliseconds horizon, std::function<milliseconds(long)> refresh_cost = {},
                        std::function<std::size_t(long)> screens_at = {}, bool* ended_on_its_own = nullptr) {
    auto clock = std::make_shared<FakeClock>(horizon);
    std::vector<long> refreshes;
    MediaTickSeams seams = default_media_tick_seams();
    seams.second_screen_session_count = [&] { return screens_at ? screens_at(clock->elapsed().count()) : 0; };
    seams.refresh_media_session = [&]() -> asio::awaitable<MediaSessionSnapshot> {
      const long at = clock->elapsed().count();
      refreshes.push_back(at);
      if (refresh_cost) clock->advance(refresh_cost(at));
      co_return MediaSessionSnapshot{};
    };
    seams.publish_media_snapshot = [](const AppState&, const MediaSessionSnapshot&) -> Result<bool> { return false; };
    asio::io_context io;
    bool stopped_by_clock = false;
    asio::co_spawn(io, media_tick_task(clone_app_state(app()), seams, clock), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const StopTicking&) {
        stopped_by_clock = true;
      }
    });
    io.run();
    if (ended_on_its_own) *ended_on_its_own = !stopped_by_clock;
    return refreshes;
  }

  korvanet::testing::TempDir dir_;
  std::unique_ptr<CompanionState> state_;
};

TEST_F(MediaTickTest, FirstRefreshAtOnceThenEveryTwoSeconds) {
  EXPECT_EQ(run(milliseconds(8000)), (std::vector<long>{0, 2000, 4000, 6000, 8000}));
}

TEST_F(MediaTickTest, SlowRefreshCatchesUpWithoutShiftingTheSchedule) {
  auto cost = [](long at) { return milliseconds(at == 0 ? 5000 : 0); };
  EXPECT_EQ(run(milliseconds(10000), cost), (std::vector<long>{0, 5000, 5000, 6000, 8000, 10000}));
}

TEST_F(MediaTickTest, TrackpadUseSkipsTicksUntilThreeSecondsHavePassed) {
  // Trackpad used at 1.5 s: deadline 4.5 s, so the ticks at 0, 2 and 4 s stay idle.
  *app().trackpad_activity->lock().value() = FakeClock::origin() + milliseconds(1500) + kTrackpadActivityWindow;
  EXPECT_EQ(run(milliseconds(8000)), (std::vector<long>{6000, 8000}));
  EXPECT_FALSE(app().trackpad_activity->lock().value()->has_value()) << "a passed deadline is cleared";
}

TEST_F(MediaTickTest, TickOnTheDeadlineRefreshes) {
  *app().trackpad_activity->lock().value() = FakeClock::origin() + milliseconds(4000);
  EXPECT_EQ(run(milliseconds(6000)), (std::vector<long>{4000, 6000}));
}

TEST_F(MediaTickTest, LiveSecondScreenSkipsEveryTick) {
  auto screens = [](long at) { return std::size_t{at >= 2000 && at < 7000 ? 2u : 0u}; };
  EXPECT_EQ(run(milliseconds(10000), {}, screens), (std::vector<long>{0, 8000, 10000}));
}

TEST_F(MediaTickTest, PoisonedTrackpadLockEndsTheTask) {
  try {
    auto guard = app().trackpad_activity->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  bool ended = false;
  EXPECT_TRUE(run(milliseconds(60000), {}, {}, &ended).empty());
  EXPECT_TRUE(ended);
}

TEST_F(MediaTickTest, ArtworkLookupOnlyForSnapshotsThatAskForIt) {
  auto clock = std::make_shared<FakeClock>(milliseconds(8000));
  std::vector<int> published;
  std::vector<int> looked_up;
  int next_snapshot = 0;
  MediaTickSeams seams = default_media_tick_seams();
  seams.refresh_media_session = [&]() -> asio::awaitable<MediaSessionSnapshot> {
    MediaSessionSnapshot snapshot;
    snapshot.title = std::to_string(next_snapshot++);
    co_return snapshot;
  };
  seams.publish_media_snapshot = [&](const AppState&, const MediaSessionSnapshot& snapshot) -> Result<bool> {
    const int n = std::stoi(*snapshot.title);
    published.push_back(n);
    return n % 2 == 1;  // every other track needs its artwork
  };
  seams.spawn_artwork_lookup = [&](AppState, MediaSessionSnapshot snapshot) {
    looked_up.push_back(std::stoi(*snapshot.title));
  };
  asio::io_context io;
  asio::co_spawn(io, media_tick_task(clone_app_state(app()), seams, clock), [](std::exception_ptr) {});
  io.run();
  EXPECT_EQ(published, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(looked_up, (std::vector<int>{1, 3}));
}

TEST_F(MediaTickTest, FailedPublishEndsTheTask) {
  auto clock = std::make_shared<FakeClock>(milliseconds(60000));
  int calls = 0;
  bool looked_up = false;
  MediaTickSeams seams = default_media_tick_seams();
  seams.refresh_media_session = []() -> asio::awaitable<MediaSessionSnapshot> { co_return MediaSessionSnapshot{}; };
  seams.publish_media_snapshot = [&](const AppState&, const MediaSessionSnapshot&) -> Result<bool> {
    ++calls;
    return fail("state lock poisoned");
  };
  seams.spawn_artwork_lookup = [&](AppState, MediaSessionSnapshot) { looked_up = true; };
  asio::io_context io;
  bool clean_end = false;
  asio::co_spawn(io, media_tick_task(clone_app_state(app()), seams, clock),
                 [&](std::exception_ptr e) { clean_end = !e; });
  io.run();
  EXPECT_TRUE(clean_end);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(looked_up);
}

TEST(TrackpadRecentlyActive, ComparesTheDeadlineWithNow) {
  korvanet::testing::TempDir dir;
  auto built = build_companion_state({.config_dir = dir.path()});
  ASSERT_TRUE(built) << built.error();
  const AppState& state = built->app;
  const SteadyTime t = FakeClock::origin();
  EXPECT_EQ(trackpad_recently_active(state, t), false);
  *state.trackpad_activity->lock().value() = t + seconds(3);
  EXPECT_EQ(trackpad_recently_active(state, t + milliseconds(2999)), true);
  EXPECT_EQ(trackpad_recently_active(state, t + seconds(3)), false);
  EXPECT_FALSE(state.trackpad_activity->lock().value()->has_value());
}

}  // namespace
}  // namespace korvanet::media
