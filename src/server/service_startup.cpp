#include "server/service_startup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/task_scope.hpp"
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
  spawn_or_fatal(io.get_executor(),
                 run_companion_server(std::move(state), startup, std::move(services), std::move(listen_address)),
                 "companion server");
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

nlohmann::ordered_json to_json_value(const SetupCheck& check) {
  return {{"id", check.id},
          {"label", check.label},
          {"detail", check.detail},
          {"state", check.state},
          {"required", check.required}};
}

nlohmann::ordered_json to_json_value(const StartupPreflightStatus& status) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const auto& check : status.checks) checks.push_back(to_json_value(check));
  return {{"developmentMode", status.development_mode},
          {"platform", status.platform},
          {"servicesStarted", status.services_started},
          {"canStart", status.can_start},
          {"checks", std::move(checks)}};
}

asio::awaitable<Result<StartupPreflightStatus>> inspect_desktop_setup(ServiceStartup startup,
                                                                      SetupChecklist checklist) {
  // The flag is read on the pool, when the checks run, not when they were asked for.
  auto run = run_blocking(
      [checklist = std::move(checklist), started = startup.started] { return checklist(started->load()); });
  try {
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    co_return fail(std::string("could not inspect desktop setup: ") + e.what());
  } catch (...) {
    co_return fail("could not inspect desktop setup: unknown exception");
  }
}

asio::awaitable<Result<StartupPreflightStatus>> wait_for_companion_start(ServiceStartup startup,
                                                                         SetupChecklist checklist) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (startup.started->load()) break;
    {
      auto error = startup.startup_error->lock_or_fatal();
      if (*error) co_return fail("Korvanet could not start its connection services: " + **error);
    }
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!startup.started->load()) {
    co_return fail("Korvanet connection services did not start within five seconds. Retry the setup checks.");
  }
  auto inspect = inspect_desktop_setup(std::move(startup), std::move(checklist));
  co_return co_await std::move(inspect);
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
