// Headless mode: the companion server without a window, until Ctrl+C.
#include <csignal>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/modes.hpp"
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/task_scope.hpp"
#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "companion/companion.hpp"
#include "hub/companion_state.hpp"
#include "hub/server_start.hpp"
#include "pairing/pairing_routes.hpp"
#include "platform/environment.hpp"
#include "security/pairing_limits.hpp"

namespace korvanet::app {

namespace asio = boost::asio;

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// KORVANET_PORT read strictly: optional "+", digits only, at most 65535; otherwise 4177.
std::uint16_t headless_port() {
  const auto value = platform::env_var("KORVANET_PORT");
  if (!value) return 4177;
  const auto port = parse_unsigned_strict(*value, 65535);
  return port ? static_cast<std::uint16_t>(*port) : 4177;
}

std::string banner(std::uint16_t port, const std::string& pin, const std::string& expires_at) {
  const std::string separator(55, '=');
  const std::string p = std::to_string(port);
  return separator + "\n" +                               //
         "  Korvanet Companion (Headless Mode)\n" +       //
         separator + "\n" +                               //
         "  Listening on http://0.0.0.0:" + p + "\n" +    //
         "  WebSocket:    ws://0.0.0.0:" + p + "/ws\n" +  //
         "  Pairing PIN:  " + pin + "\n" +                //
         "  Expires At:   " + expires_at + "\n" +         //
         separator + "\n" +                               //
         "  Press Ctrl+C to terminate\n";
}

asio::awaitable<void> headless_main() {
  auto executor = co_await asio::this_coro::executor;
  // Installed before the banner: a Ctrl+C right after it must end the wait, not the process.
  boost::system::error_code ec;
  asio::signal_set signals(executor);
  signals.add(SIGINT, ec);
  const std::uint16_t port = headless_port();
  const std::string listen_address = "0.0.0.0:" + std::to_string(port);

  server::CompanionState state = server::new_companion_state();
  const std::shared_ptr<server::Subsystems> subsystems = state.app.subsystems;
  auto pairing = server::start_pairing(state);
  if (!pairing) fatal(pairing.error());
  print(banner(port, (*pairing)["pin"].get<std::string>(), (*pairing)["expiresAt"].get<std::string>()));

  // Its one window is all headless mode offers: once wrong PINs end it, say so where the banner was read.
  auto notice = std::make_shared<server::PairingWindowNotice>(server::PairingWindowNotice{[] {
    log_line("Pairing window closed after " + std::to_string(security::kMaxWrongPinsPerWindow) +
             " wrong PINs; restart Korvanet to pair a device.");
  }});
  if (auto provided = subsystems->provide(std::move(notice)); !provided) fatal(provided.error());
  if (auto installed = companion::install_companion(state.app); !installed) fatal(installed.error());
  // A failed start is the task's own line and headless mode waits on; an exception out of the task
  // leaves nothing serving and is fatal.
  server::spawn_or_fatal(
      executor,
      server::run_headless_companion_server(std::move(state), listen_address, companion::companion_services()),
      "headless companion server");

  if (!ec) co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));

  print("\nShutting down Korvanet companion.\n");
  // The workers reach process-wide data (the desktop's mouse, the journal): they end before main.
  subsystems->stop();
  // Joined on the blocking pool: what the workers wait for to end (the OBS client's task, the cable
  // sessions) runs on the I/O threads, which a join here would hold.
  auto joined = server::run_blocking([subsystems] {
    subsystems->join();
    return true;
  });
  co_await std::move(joined);
}

}  // namespace

int run_headless() {
  server::Runtime runtime;
  auto done = asio::co_spawn(runtime.io(), headless_main(), asio::use_future);
  done.get();
  return 0;
}

}  // namespace korvanet::app
