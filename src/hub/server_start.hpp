// Starting the companion server: the main HTTP listener on port N and the listeners derived from
// it (UDP N+1 trackpad datagrams, UDP N+2 LAN discovery, TLS N+3, UDP N+4 encrypted fast lane).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/result.hpp"
#include "security/transport_identity.hpp"
#include "hub/companion_state.hpp"
#include "net/http/route_table.hpp"
#include "net/ws/websocket_upgrade.hpp"

namespace boost::asio::ssl {
class context;
}

namespace korvanet::server {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What the server start brings up on behalf of other services; `companion_server_services` holds
// the ones this build has and stand-ins for the rest.
struct ServerServices {
  RouteHandlers routes = default_route_handlers();
  // "/ws" on the main and the secure listener and "/computer/revoke-self" on the secure one, added
  // outside the gate.
  WebSocketUpgradeHandler websocket_upgrade;
  WebSocketUpgradeHandler secure_websocket_upgrade;
  RouteHandler revoke_self;
  // Started at most once per process, whatever number of starts and retries.
  std::function<void(const AppState&)> start_usb_transports;
  std::function<void(const AppState&)> start_obs_client;
  // The mDNS advertisement; the handle is kept while serving, null when nothing is advertised.
  std::function<std::shared_ptr<void>()> advertise_mdns;
  // Body of the thread "korvanet-speaker": runs while the flag is true; `wake_speaker` ends its wait.
  std::function<void(AppState, SharedFlag)> run_speaker_sender;
  std::function<void()> wake_speaker;
  // Tasks; an empty one is not spawned.
  std::function<boost::asio::awaitable<void>(AppState)> media_tick_task;
  std::function<boost::asio::awaitable<void>(AppState)> system_metrics_worker;
  std::function<boost::asio::awaitable<void>(AppState, std::string)> run_trackpad_udp_listener;
  std::function<boost::asio::awaitable<void>(AppState, boost::asio::ip::address, std::uint16_t)>
      run_encrypted_trackpad_listener;
  std::function<boost::asio::awaitable<void>(std::string, std::optional<std::uint16_t>)> lan_discovery_task;
};

// The routes of this build, "/ws" on both listeners, "/computer/revoke-self", LAN discovery, mDNS
// and the media tick; stand-ins for the rest: the trackpad and fast-lane UDP listeners bind their
// sockets and drop every datagram (the input services replace both), the other services do nothing.
ServerServices companion_server_services();

// The secure listener's TLS configuration, built on the blocking pool.
boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ssl::context>>> build_tls_server_config(
    security::TransportIdentity identity);

// Binds every listener, starts the services and serves the main listener until serving ends
// (an error, or cancellation of the task). `ready`, when given, is set once everything is up.
// Whatever this start spawned is released again when it returns.
boost::asio::awaitable<Status> serve_companion(CompanionState state, std::string listen_address, SharedFlag ready,
                                               ServerServices services);

// Headless mode's server task: serves on `listen_address` ("0.0.0.0:{port}") and reports a failure
// on standard error.
boost::asio::awaitable<void> run_headless_companion_server(CompanionState state, std::string listen_address,
                                                           ServerServices services = companion_server_services());

}  // namespace korvanet::server
