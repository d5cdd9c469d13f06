#include "server/websocket_route.hpp"

#include "common/diagnostics.hpp"
#include "hub/device_connections.hpp"
#include "hub/device_session.hpp"
#include "net/ws/websocket_upgrade.hpp"
#include "security/paired_devices.hpp"

namespace korvanet::server {

namespace {

RouteOutcome decide(const AppState& state, const RouteInput& input, bool secure) {
  if (auto rejection = websocket_upgrade_rejection(input.request)) return *rejection;
  const std::optional<std::string>& token = input.token;
  if (!token) {
    if (!secure) log_line("[sablecrest] websocket rejected: missing token");
    return HttpReply::empty(401);
  }

  enum class Verdict { unknown, computer, accepted };
  auto verdict = state.state->with([&](ServerState& s) {
    if (!touch_device_last_seen(s, *token)) return Verdict::unknown;
    return s.paired_devices.at(*token).platform == security::kComputerPlatform ? Verdict::computer : Verdict::accepted;
  });
  if (!verdict) return DropConnection{verdict.error()};
  if (*verdict == Verdict::unknown) {
    if (!secure) log_line("[sablecrest] websocket rejected: invalid token");
    return HttpReply::empty(401);
  }
  // Linked computers are admitted only on the TLS listener.
  if (*verdict == Verdict::computer && !secure) return HttpReply::empty(403);
  if (!secure) log_line("[sablecrest] websocket accepted");

  return websocket_takeover(
      [state = clone_app_state(state), token = *token, secure, peer = input.request.peer_ip.value_or("")](
          std::shared_ptr<DeviceSocket> socket) -> boost::asio::awaitable<void> {
        return device_session(std::move(socket), state, token, secure, {}, peer);
      });
}

}  // namespace

RouteOutcome websocket_upgrade(const AppState& state, const RouteInput& input) { return decide(state, input, false); }

RouteOutcome secure_websocket_upgrade(const AppState& state, const RouteInput& input) {
  return decide(state, input, true);
}

void add_websocket_route(RouteTable& table, const AppState& state, Listener listener) {
  // The query's token whenever the query has one, else the Bearer value; a repeated query token
  // is refused (400) before the upgrade checks.
  const RouteOptions options{.token = TokenRule::query_first, .local_only = false};
  const bool secure = listener == Listener::secure;
  table.add_takeover_route("GET", "/ws", options,
                           [state, secure](const RouteInput& input) { return decide(state, input, secure); });
}

}  // namespace korvanet::server
