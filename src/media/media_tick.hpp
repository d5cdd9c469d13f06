// The media tick: every 2 seconds the desktop's now-playing state is refreshed, except while the
// trackpad is in use or a second screen is streaming.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "hub/tick_clock.hpp"
#include "media/music_state.hpp"

namespace korvanet::media {

using server::AppState;
using server::steady_tick_clock;
using server::SteadyTime;
using server::TickClock;

inline constexpr std::chrono::seconds kMediaTickPeriod{2};

// What the tick calls; tests substitute each.
struct MediaTickSeams {
  // second_screen_session_count(second_screen_sessions()).
  std::function<std::size_t()> second_screen_session_count;
  // refresh_media_session(): a fresh snapshot, taken on the blocking pool; never fails.
  std::function<boost::asio::awaitable<MediaSessionSnapshot>()> refresh_media_session;
  // publish_media_snapshot(state, clone of the snapshot): whether an artwork lookup is due; an
  // error (a poisoned lock) ends the tick.
  std::function<Result<bool>(const AppState&, const MediaSessionSnapshot& snapshot)> publish_media_snapshot;
  // spawn_artwork_lookup(clone of the state, snapshot): starts the lookup and returns at once.
  std::function<void(AppState, MediaSessionSnapshot snapshot)> spawn_artwork_lookup;
};

// The media session, the publisher and the artwork lookup; no second screen is counted until that
// subsystem exists.
MediaTickSeams default_media_tick_seams();

// Spawned once per server start; never returns on its own. Ends (after one diagnostic line) when
// a poisoned lock ends a tick.
boost::asio::awaitable<void> media_tick_task(AppState state);
boost::asio::awaitable<void> media_tick_task(AppState state, MediaTickSeams seams, std::shared_ptr<TickClock> clock);

}  // namespace korvanet::media
