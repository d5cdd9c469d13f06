#include "media/media_tick.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/diagnostics.hpp"
#include "hub/trackpad_activity.hpp"
#include "media/lookups.hpp"
#include "media/now_playing.hpp"

namespace korvanet::media {

namespace asio = boost::asio;

MediaTickSeams default_media_tick_seams() {
  return {
      .second_screen_session_count = [] { return std::size_t{0}; },
      .refresh_media_session = [] { return refresh_media_session(); },
      .publish_media_snapshot =
          [](const AppState& state, const MediaSessionSnapshot& snapshot) {
            return publish_media_snapshot(state, snapshot);
          },
      .spawn_artwork_lookup =
          [](AppState state, MediaSessionSnapshot snapshot) {
            spawn_artwork_lookup(std::move(state), std::move(snapshot));
          },
  };
}

asio::awaitable<void> media_tick_task(AppState state) {
  co_await media_tick_task(std::move(state), default_media_tick_seams(), steady_tick_clock());
}

asio::awaitable<void> media_tick_task(AppState state, MediaTickSeams seams, std::shared_ptr<TickClock> clock) {
  // Tick k falls at start + k periods: a late tick never shifts the schedule, and ticks that fell
  // due during a slow refresh are taken at once, one after the other.
  const SteadyTime start = clock->now();
  for (std::uint64_t k = 0;; ++k) {
    co_await clock->sleep_until(start + k * kMediaTickPeriod);
    const auto active = server::trackpad_recently_active(state, clock->now());
    if (!active) {
      log_line("[sablecrest] media tick stopped: " + active.error());
      co_return;
    }
    if (*active) continue;
    if (seams.second_screen_session_count() > 0) continue;
    auto refresh = seams.refresh_media_session();
    MediaSessionSnapshot snapshot = co_await std::move(refresh);
    const Result<bool> lookup_due = seams.publish_media_snapshot(state, snapshot);
    if (!lookup_due) {
      log_line("[sablecrest] media tick stopped: " + lookup_due.error());
      co_return;
    }
    if (*lookup_due) seams.spawn_artwork_lookup(server::clone_app_state(state), std::move(snapshot));
  }
}

}  // namespace korvanet::media
