// The desktop's start-up control of the companion server: at most one server task runs or is being
// started, the page sees whether it is up, and the last failure's text stays readable. Also the
// launch-at-sign-in status shown next to the start-up checks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "server/server_start.hpp"

namespace korvanet::server {

inline constexpr const char* kDesktopListenAddress = "0.0.0.0:4177";

// Three independently shared values. `started` implies `starting`; the ending server task clears
// `started` before `starting`. `startup_error` holds text only after a failed attempt.
struct ServiceStartup {
  SharedFlag started = std::make_shared<std::atomic<bool>>(false);
  SharedFlag starting = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::optional<std::string>>> startup_error =
      std::make_shared<Guarded<std::optional<std::string>>>("startup error");
};

// Starts a server task unless one runs or is being started (then `state` is released). Returns at
// once. A poisoned "startup error lock" is fatal.
void spawn_companion_server(boost::asio::io_context& io, const ServiceStartup& startup, CompanionState state,
                            ServerServices services, std::string listen_address = kDesktopListenAddress);

// The desktop's server task: serves on `listen_address` and reports its outcome into `startup`.
boost::asio::awaitable<void> run_companion_server(CompanionState state, ServiceStartup startup, ServerServices services,
                                                  std::string listen_address = kDesktopListenAddress);

// One row of the desktop's setup checklist; `state` is "ready", "needsAction" or "pending".
struct SetupCheck {
  std::string id;
  std::string label;
  std::string detail;
  std::string state;
  bool required = false;
};

// The desktop's readiness as the page reads it.
struct StartupPreflightStatus {
  bool development_mode = false;
  std::string platform = "windows";
  bool services_started = false;
  bool can_start = true;
  std::vector<SetupCheck> checks;
};
nlohmann::ordered_json to_json_value(const SetupCheck& check);
nlohmann::ordered_json to_json_value(const StartupPreflightStatus& status);

// The platform's checklist, run with the `started` flag of the moment. It blocks (its probes may take
// seconds) and reports failed probes in its rows, never as an error.
using SetupChecklist = std::function<StartupPreflightStatus(bool services_started)>;

// Runs `checklist` on the blocking pool; a checklist that throws gives
// "could not inspect desktop setup: {reason}".
boost::asio::awaitable<Result<StartupPreflightStatus>> inspect_desktop_setup(ServiceStartup startup,
                                                                             SetupChecklist checklist);

// Waits, as the UI's start command does, up to 100 times 50 ms for `started`, then answers the
// preflight status of `checklist`; fails with "Korvanet could not start its connection services:
// {error}" once an error is stored, or with the five-second text. A poisoned "startup error lock" is
// fatal.
boost::asio::awaitable<Result<StartupPreflightStatus>> wait_for_companion_start(ServiceStartup startup,
                                                                                SetupChecklist checklist);

struct AutostartStatus {
  bool supported = true;
  bool enabled = false;
  bool requires_installation = false;
};
nlohmann::ordered_json to_json_value(const AutostartStatus& status);

// Whether the program starts at sign-in; "could not read startup setting: {reason}" on failure.
Result<AutostartStatus> autostart_status();

}  // namespace korvanet::server
