// Starting the companion server: the main HTTP listener on port N and the listeners derived from
// it (UDP N+1 trackpad datagrams, UDP N+2 LAN discovery, TLS N+3, UDP N+4 encrypted fast lane).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "net/http/route_table.hpp"
#include "security/transport_identity.hpp"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace korvanet::server {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

enum class Listener { main, secure };

// Adds a subsystem's routes to the table of one listener; it is called once for each of the two
// tables and adds nothing for a listener its routes do not belong to.
using RouteProvider = std::function<void(RouteTable&, const AppState&, Listener)>;

// A handler for the table that calls `route` with its own copy of the state.
inline RouteHandler with_state(const AppState& state, HttpReply (*route)(const AppState&, const RouteInput&)) {
  return [state, route](const RouteInput& input) { return route(state, input); };
}

// What a task of the started server may need: the state and the addresses actually bound.
struct ServerStartInfo {
  AppState app;
  std::string listen_address;              // as given to the start
  boost::asio::ip::address address;        // the main listener's bound address
  std::uint16_t main_port = 0;             // bound
  std::uint16_t secure_trackpad_port = 0;  // UDP N + 4
};
// A task spawned once per server start; it lives until serving ends.
using TaskProvider = std::function<boost::asio::awaitable<void>(const ServerStartInfo&)>;

// Task names of the server start's own slots.
inline constexpr std::string_view kMediaTickTask = "media tick";
inline constexpr std::string_view kTrackpadDatagramTask = "trackpad datagrams";
inline constexpr std::string_view kEncryptedTrackpadTask = "encrypted trackpad datagrams";
inline constexpr std::string_view kLanDiscoveryTask = "LAN discovery";

// What the server start brings up on behalf of other services. The composition root fills it: one
// line per subsystem.
struct ServerServices {
  // Every table starts empty; providers add their routes in this order.
  std::vector<RouteProvider> routes;
  // Spawned in this order once the listeners are bound.
  std::vector<std::pair<std::string, TaskProvider>> tasks;
  // Started at most once per process, whatever number of starts and retries.
  std::function<void(const AppState&)> start_usb_transports;
  std::function<void(const AppState&)> start_obs_client;
  // The mDNS advertisement; the handle is kept while serving, null when nothing is advertised.
  std::function<std::shared_ptr<void>(const AppState&)> advertise_mdns;
  // Body of the thread "korvanet-speaker": runs while the flag is true; `wake_speaker` ends its wait.
  std::function<void(AppState, SharedFlag)> run_speaker_sender;
  std::function<void()> wake_speaker;

  void add_routes(RouteProvider provider) { routes.push_back(std::move(provider)); }
  // Adds the task, or replaces the one of the same name in its place (a stand-in by the real one).
  void set_task(std::string_view name, TaskProvider task);
};

// Stand-ins for the trackpad and fast-lane UDP listeners: they bind their sockets (UDP N + 1 and
// N + 4) and drop every datagram, until the input services replace them.
boost::asio::awaitable<void> drain_trackpad_datagrams(const ServerStartInfo& start);
boost::asio::awaitable<void> drain_encrypted_trackpad_datagrams(const ServerStartInfo& start);

// The secure listener's TLS configuration, built on the blocking pool.
boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ssl::context>>> build_tls_server_config(
    security::TransportIdentity identity);

// The main listener bound ahead of its start, or the error its bind gave.
struct PreboundListener;
using MainListener = std::shared_ptr<PreboundListener>;

// Binds and listens on `listen_address` exactly as a start would, so that a program can listen
// before it installs its services: connections wait in the backlog until the start serves them.
// A failed bind is not reported here; the start that takes the listener over fails with its
// error, at the point where it would have bound.
MainListener bind_main_listener(boost::asio::io_context& io, const std::string& listen_address);

// Binds every listener, starts the services and serves the main listener until serving ends
// (an error, or cancellation of the task). `ready`, when given, is set once everything is up, and
// then `serving` is called. Whatever this start spawned is released again when it returns.
// `listener`, when given, is the main listener bound for `listen_address` on the runtime's I/O
// context by bind_main_listener, taken over instead of binding another.
boost::asio::awaitable<Status> serve_companion(CompanionState state, std::string listen_address, SharedFlag ready,
                                               ServerServices services, std::function<void()> serving = {},
                                               MainListener listener = {});

// What the headless server task tells headless mode: success once everything is up, and the error,
// after its line, when the start fails or serving ends with one. Called from any thread.
using ServerOutcome = std::function<void(const Status&)>;

// Headless mode's server task: serves on `listen_address` ("0.0.0.0:{port}") and reports a failure
// on standard error.
boost::asio::awaitable<void> run_headless_companion_server(CompanionState state, std::string listen_address,
                                                           ServerServices services, ServerOutcome outcome = {},
                                                           MainListener listener = {});

}  // namespace korvanet::server
