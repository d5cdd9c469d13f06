#include "hub/tick_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanet::server {

namespace asio = boost::asio;

namespace {

class SteadyTickClock final : public TickClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // cancelled only at shutdown
  }
};

}  // namespace

std::shared_ptr<TickClock> steady_tick_clock() { return std::make_shared<SteadyTickClock>(); }

}  // namespace korvanet::server
