// The time source of periodic tasks (the media tick, the statistics worker); tests substitute one
// that advances without sleeping.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "hub/companion_state.hpp"

namespace korvanet::server {

class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual SteadyTime now() const = 0;
  // Completes at `deadline`, at once when it has passed.
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
};

// The steady clock with an Asio timer on the awaiting coroutine's executor.
std::shared_ptr<TickClock> steady_tick_clock();

}  // namespace korvanet::server
