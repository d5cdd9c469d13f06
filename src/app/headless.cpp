// Headless mode: the companion server without a window, until Ctrl+C, SIGTERM or SIGHUP.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/modes.hpp"
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/task_scope.hpp"
#include "async/task_wake.hpp"
#include "camera/install.hpp"
#include "common/diagnostics.hpp"
#include "common/text.hpp"
#include "companion/companion.hpp"
#include "hub/companion_state.hpp"
#include "pairing/pairing_routes.hpp"
#include "platform/environment.hpp"
#include "security/pairing_limits.hpp"
#include "server/server_start.hpp"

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

// What the server task has reported; written from its threads, read by headless mode.
struct ServerReport {
  std::mutex mutex;
  bool serving = false;
  bool failed = false;
  bool interrupted = false;
};

// The exit code: 0 after Ctrl+C (or SIGTERM, SIGHUP), 101 when the server could not start or stopped serving with an
// error (its line is on standard error already). The banner with the PIN is printed only once the
// server serves it.
asio::awaitable<int> headless_main(server::Runtime& runtime, std::uint16_t port, server::MainListener listener) {
  asio::io_context& io = runtime.io();
  auto executor = co_await asio::this_coro::executor;
  // Installed before the start: a Ctrl+C right after the banner must end the wait, not the process.
  // SIGTERM (kill, timeout, service managers) and SIGHUP (the end of a login session) end the run
  // the same way, so stores being written finish and the exit code stays 0.
  asio::signal_set signals(executor);
  bool any_handled = false;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code added;
    signals.add(signal, added);
    if (!added) any_handled = true;
  }
  const std::string listen_address = "0.0.0.0:" + std::to_string(port);

  server::CompanionState state = server::new_companion_state();
  const std::shared_ptr<server::Subsystems> subsystems = state.app.subsystems;
  auto pairing = server::start_pairing(state);
  if (!pairing) fatal(pairing.error());

  // Its one window is all headless mode offers: once wrong PINs end it, say so where the banner was read.
  auto notice = std::make_shared<server::PairingWindowNotice>(server::PairingWindowNotice{[] {
    log_line("Pairing window closed after " + std::to_string(security::kMaxWrongPinsPerWindow) +
             " wrong PINs; restart Korvanet to pair a device.");
  }});
  if (auto provided = subsystems->provide(std::move(notice)); !provided) fatal(provided.error());
  if (auto installed = companion::install_companion(state.app); !installed) fatal(installed.error());
  // No camera runs at start: the first device session or camera message makes the receiver.
  if (auto camera = camera::install_camera_receiver_on_first_use(*subsystems, io); !camera) fatal(camera.error());
  auto report = std::make_shared<ServerReport>();
  auto wake = server::TaskWake::make(executor);
  server::ServerOutcome outcome = [report, woken = wake->waker()](const Status& status) {
    {
      std::lock_guard lock(report->mutex);
      (status ? report->serving : report->failed) = true;
    }
    woken();
  };
  // A failure is the task's own line and ends headless mode; an exception out of the task leaves
  // nothing serving and is fatal.
  server::spawn_or_fatal(
      io.get_executor(),
      server::run_headless_companion_server(std::move(state), listen_address, companion::companion_services(),
                                            std::move(outcome), std::move(listener)),
      "headless companion server");

  // One wait for Ctrl+C for the whole run, reported like the server's outcome: a wait raced
  // against each wake could lose a Ctrl+C that completes as the wake wins.
  if (any_handled) {
    signals.async_wait([report, woken = wake->waker()](const boost::system::error_code& error, int) {
      if (error) return;
      {
        std::lock_guard lock(report->mutex);
        report->interrupted = true;
      }
      woken();
    });
  }

  int code = 0;
  bool shown = false;
  for (;;) {
    bool serving = false;
    bool interrupted = false;
    {
      std::lock_guard lock(report->mutex);
      if (report->failed) code = 101;
      serving = report->serving;
      interrupted = report->interrupted;
    }
    if (code != 0) break;
    if (serving && !shown) {
      // Serving: now the I/O workers the start did not need.
      runtime.start_all_workers();
      print(banner(port, (*pairing)["pin"].get<std::string>(), (*pairing)["expiresAt"].get<std::string>()));
      shown = true;
      if (!any_handled) break;  // no Ctrl+C handler: straight from the banner to the closing text
    }
    if (interrupted) break;
    auto reported = wake->wait_until();
    co_await std::move(reported);
  }

  if (code == 0) print("\nShutting down Korvanet companion.\n");
  // The workers reach process-wide data (the desktop's mouse, the journal): they end before main.
  subsystems->stop();
  // Joined on the blocking pool: what the workers wait for to end (the OBS client's task, the cable
  // sessions) runs on the I/O threads, which a join here would hold.
  auto joined = server::run_blocking([subsystems] {
    subsystems->join();
    return true;
  });
  co_await std::move(joined);
  co_return code;
}

}  // namespace

int run_headless() {
  // No I/O worker until the server serves: this thread runs the start up to the listener and the
  // banner, then the workers take over and it waits for the end.
  server::Runtime runtime(server::Runtime::Workers::caller_first);
  // Listening before anything else: a device that connects while the services install waits in the
  // backlog, and is served once they are all in place. A bind error is the server task's to report.
  const std::uint16_t port = headless_port();
  server::MainListener listener = server::bind_main_listener(runtime.io(), "0.0.0.0:" + std::to_string(port));
  init_tls_defaults();
  // On a strand: the Ctrl+C wait and the server task's reports meet on one executor.
  auto done = asio::co_spawn(asio::make_strand(runtime.io()), headless_main(runtime, port, std::move(listener)),
                             asio::use_future);
  runtime.run_here_until([&done] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return done.get();
}

}  // namespace korvanet::app
