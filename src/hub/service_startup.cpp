#include "hub/service_startup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/diagnostics.hpp"
#include "platform/autostart.hpp"

namespace korvanet::server {

namespace asio = boost::asio;

void spawn_companion_server(asio::io_context& io, const ServiceStartup& startup, CompanionState state,
                            ServerServices services, std::string listen_address) {
  if (startup.started->load()) return;
  bool expected = false;
  if (!startup.starting->compare_exchange_strong(expected, true)) return;
  startup.startup_error->lock_or_fatal()->reset();
  asio::co_spawn(io, run_companion_server(std::move(state), startup, std::move(services), std::move(listen_address)),
                 asio::detached);
}

asio::awaitable<void> run_companion_server(CompanionState state, ServiceStartup startup, ServerServices services,
                                           std::string listen_address) {
  auto serving = serve_companion(std::move(state), std::move(listen_address), startup.started, std::move(services));
  auto served = co_await std::move(serving);
  if (!served) {
    log_line("failed to run Korvanet companion server: " + served.error());
    *startup.startup_error->lock_or_fatal() = served.error();
  }
  startup.started->store(false);
  startup.starting->store(false);
}

asio::awaitable<Status> wait_for_companion_start(ServiceStartup startup) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (startup.started->load()) break;
    {
      auto error = startup.startup_error->lock();
      if (!error) co_return fail(error.error());
      if (**error) co_return fail("Korvanet could not start its connection services: " + ***error);
    }
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (startup.started->load()) co_return Status{};
  co_return fail("Korvanet connection services did not start within five seconds. Retry the setup checks.");
}

nlohmann::ordered_json to_json_value(const AutostartStatus& status) {
  return {{"supported", status.supported},
          {"enabled", status.enabled},
          {"requiresInstallation", status.requires_installation}};
}

Result<AutostartStatus> autostart_status() {
  auto enabled = platform::autostart_enabled(platform::kAutostartEntryName);
  if (!enabled) return fail("could not read startup setting: " + enabled.error());
  return AutostartStatus{true, *enabled, false};
}

}  // namespace korvanet::server
