// The token-free routes: the service description "/", the endpoint list "/connection/endpoints"
// and the pairing page "/web".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/companion_state.hpp"
#include "net/http/http_reply.hpp"
#include "net/http/http_request.hpp"
#include "server/server_start.hpp"

namespace korvanet::server {

// GET "/": 307 to "/web" for a browser (an Accept naming "text/html"), else the description.
// GET "/", GET "/connection/endpoints" and GET "/web" on both listeners, behind the gate.
void add_service_info_routes(RouteTable& table, const AppState& state, Listener listener);

HttpReply service_info_route(const AppState& state, const RouteInput& input);

// GET "/connection/endpoints": {"endpoints": [...], "ok": true}.
HttpReply connection_endpoints_route(const AppState& state, const RouteInput& input);

// GET "/web": the pairing page with the open window's PIN, opening a window when none is valid.
// Only a loopback peer sees it; any other peer gets 403 and no window is opened for it.
HttpReply web_page_route(const AppState& state, const RouteInput& input);

// The port after the last ':' of an authority (one leading '+' allowed), else 4177.
std::uint16_t authority_port(std::string_view authority);

struct PairingPageValues {
  std::string desktop_name;
  std::string platform;
  std::string pin;
  std::string expires_at;
  std::uint16_t http_port = 4177;
  std::uint16_t trackpad_udp_port = 4178;
};

// The self-contained page; the desktop name is HTML-escaped.
std::string render_pairing_page(const PairingPageValues& values);

}  // namespace korvanet::server
