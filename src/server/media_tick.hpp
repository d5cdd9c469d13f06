// The media tick: every 2 seconds the desktop's now-playing state is refreshed, except while the
// trackpad is in use or a second screen is streaming.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "server/companion_state.hpp"

namespace korvanet::server {

inline constexpr std::chrono::seconds kMediaTickPeriod{2};

// The time source of periodic tasks; tests substitute one that advances without sleeping.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual SteadyTime now() const = 0;
  // Completes at `deadline`, at once when it has passed.
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
};

// The steady clock with an Asio timer on the awaiting coroutine's executor.
std::shared_ptr<TickClock> steady_tick_clock();

// What the tick calls in the media and second-screen parts.
struct MediaTickSeams {
  // second_screen_session_count(second_screen_sessions()).
  std::function<std::size_t()> second_screen_session_count;
  // refresh_media_session, then publish_media_snapshot and, when that asks for it,
  // spawn_artwork_lookup. An error (a poisoned lock) ends the tick.
  std::function<boost::asio::awaitable<Status>(const AppState&)> refresh_and_publish;
};

// Until the media session and the second screen exist: no sessions, and a refresh that does nothing.
MediaTickSeams default_media_tick_seams();

// Spawned once per server start; never returns on its own. Ends (after one diagnostic line) when
// a poisoned lock ends a tick.
boost::asio::awaitable<void> media_tick_task(AppState state);
boost::asio::awaitable<void> media_tick_task(AppState state, MediaTickSeams seams, std::shared_ptr<TickClock> clock);

}  // namespace korvanet::server
