#include "discovery/service_info.hpp"

#include "common/text.hpp"
#include "hub/endpoint_record.hpp"
#include "hub/endpoints.hpp"
#include "net/http/route_failure.hpp"
#include "pairing/pairing_routes.hpp"

namespace korvanet::server {

namespace {

std::shared_ptr<const EndpointList> current_endpoints(const AppState& state) {
  return state.endpoints->get(state.transport_identity.certificate_sha256(), state.bound_ports->get());
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

constexpr std::string_view kPageStart = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Korvanet Companion &mdash; {name}</title>
<style>
:root {
  --bg: #0b0f19;
  --card: #151d2f;
  --card-border: #1e293b;
  --text: #f8fafc;
  --muted: #94a3b8;
  --accent: #38bdf8;
  --accent-glow: rgba(56, 189, 248, 0.15);
  --success: #34d399;
}
* { box-sizing: border-box; }
body {
  margin: 0;
  background: var(--bg);
  color: var(--text);
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
}
main { max-width: 600px; margin: 0 auto; padding: 32px 20px; }
header h1 { margin: 0; font-size: 28px; display: flex; align-items: center; gap: 12px; }
.badge {
  font-size: 12px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.05em;
  color: var(--accent); background: var(--accent-glow); border-radius: 999px; padding: 4px 10px;
}
.status { margin-top: 8px; color: var(--muted); display: flex; align-items: center; gap: 8px; }
.dot { width: 10px; height: 10px; border-radius: 50%; background: var(--success); }
.card {
  background: var(--card); border: 1px solid var(--card-border); border-radius: 16px;
  padding: 24px; margin-top: 24px;
}
.card h2 { margin: 0 0 16px; font-size: 18px; }
.label { color: var(--muted); margin: 0; }
#pin {
  font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 48px;
  letter-spacing: 0.2em; color: var(--accent); text-shadow: 0 0 24px var(--accent-glow); margin: 16px 0;
}
.expiry { color: var(--muted); }
button {
  margin-top: 16px; background: var(--accent); color: var(--bg); border: 0; border-radius: 8px;
  padding: 10px 18px; font-weight: 600; cursor: pointer;
}
ol { color: var(--muted); padding-left: 20px; line-height: 1.6; }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: 16px; }
.key { color: var(--muted); font-size: 13px; }
.value { margin-top: 4px; }
footer { margin-top: 32px; text-align: center; color: var(--muted); font-size: 13px; }
</style>
</head>
<body>
<main>
<header>
<h1>Korvanet <span class="badge">{platform}</span></h1>
<div class="status"><span class="dot"></span>Companion server active</div>
</header>
<section class="card">
<h2>Device Pairing</h2>
<p class="label">Enter this PIN in your Korvanet mobile app</p>
<div id="pin">{pin}</div>
<div class="expiry">Expires: <span id="countdown">calculating...</span></div>
<button type="button" onclick="window.location.reload()">Refresh PIN</button>
<ol>
<li>Open <strong>Korvanet</strong> on your iOS, Android, or BlackBerry device.</li>
<li>Make sure your mobile device is on the same local network or connected via USB cable.</li>
<li>Select <strong>{name}</strong> and enter the 6-digit pairing PIN shown above.</li>
</ol>
</section>
<section class="card">
<h2>Server Information</h2>
<div class="grid">
<div><div class="key">Host</div><div class="value">{name}</div></div>
<div><div class="key">Platform</div><div class="value">{platform}</div></div>
<div><div class="key">HTTP / WebSocket</div><div class="value">Port {http_port}</div></div>
<div><div class="key">Trackpad UDP</div><div class="value">Port {udp_port}</div></div>
</div>
</section>
<footer>Korvanet Desktop Companion &bull; Headless Linux Edition</footer>
</main>
<script>
const expiresAt = new Date({expires_at});
const countdown = document.getElementById("countdown");
function tick() {
  const left = expiresAt.getTime() - Date.now();
  if (left <= 0) {
    countdown.textContent = "Expired (reloading...)";
    setTimeout(() => window.location.reload(), 1500);
    return false;
  }
  const minutes = Math.floor(left / 60000);
  const seconds = Math.floor((left % 60000) / 1000);
  countdown.textContent = minutes + "m " + String(seconds).padStart(2, "0") + "s";
  return true;
}
if (tick()) {
  const timer = setInterval(() => { if (!tick()) clearInterval(timer); }, 1000);
}
</script>
</body>
</html>
)page";

// One pass over the template, so a value can never be taken for a placeholder.
std::string fill_template(std::string_view page,
                          std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  out.reserve(page.size() + 256);
  std::size_t at = 0;
  while (at < page.size()) {
    const auto brace = page.find('{', at);
    if (brace == std::string_view::npos) break;
    out.append(page.substr(at, brace - at));
    at = brace;
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (page.substr(brace).starts_with(key)) {
        out += value;
        at += key.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += page[at++];
  }
  out.append(page.substr(std::min(at, page.size())));
  return out;
}

}  // namespace

std::uint16_t authority_port(std::string_view authority) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return 4177;
  return static_cast<std::uint16_t>(parse_unsigned_strict(authority.substr(colon + 1), 65535).value_or(4177));
}

HttpReply service_info_route(const AppState& state, const RouteInput& input) {
  if (auto accept = input.request.header("accept");
      accept && is_visible_ascii_or_tab(*accept) && accept->find("text/html") != std::string_view::npos) {
    return {307, "", "", {{"Location", "/web"}}};
  }
  const BoundPorts ports = state.bound_ports->get();
  const auto endpoints = current_endpoints(state);
  const std::string authority = request_authority(input.request.header("host"), 4177, endpoints->primary_address);
  const std::string secure = authority_with_port(authority, host_header_port(authority));
  const nlohmann::json description = {
      {"ok", true},
      {"service", "sablecrest-desktop"},
      {"desktopId", state.desktop_id},
      {"desktopName", desktop_name()},
      {"port", authority_port(authority)},
      {"ws", "ws://" + authority + "/ws"},
      {"trackpadUdp", authority_with_port(authority, ports.trackpad_udp)},
      {"secureUrl", "https://" + secure},
      {"secureWsUrl", "wss://" + secure + "/ws"},
      {"secureTrackpadUdp", authority_with_port(authority, ports.fast_lane_udp)},
      {"certificateSha256", state.transport_identity.certificate_sha256()},
      {"transportProtocolVersion", kTransportProtocolVersion},
      {"endpoints", endpoints->json},
  };
  return HttpReply::json(200, description);
}

HttpReply connection_endpoints_route(const AppState& state, const RouteInput&) {
  return {200, "application/json", current_endpoints(state)->reply_body, {}};
}

HttpReply web_page_route(const AppState& state, const RouteInput& input) {
  // The PIN is the only secret of pairing: shown to the desktop's own user, never to the LAN.
  if (!input.request.peer_is_loopback) return HttpReply::empty(403);
  PairingPageValues values;
  values.desktop_name = desktop_name();
  values.platform = "windows";
  {
    auto guard = state.state->lock();
    if (!guard) return poisoned_lock_reply(guard.error());
    auto window = security::take_pending_pairing((*guard)->pending_pairing);
    if (!window) window = start_pairing_window(**guard, state.desktop_id);
    values.pin = window->pin;
    values.expires_at = window->expires_at;
  }
  const BoundPorts ports = state.bound_ports->get();
  values.http_port = ports.main;
  values.trackpad_udp_port = ports.trackpad_udp;
  return {200, "text/html; charset=utf-8", render_pairing_page(values), {}};
}

std::string render_pairing_page(const PairingPageValues& v) {
  return fill_template(kPageStart, {{"{name}", html_escape(v.desktop_name)},
                                    {"{platform}", html_escape(v.platform)},
                                    {"{pin}", html_escape(v.pin)},
                                    {"{expires_at}", nlohmann::json(v.expires_at).dump()},
                                    {"{http_port}", std::to_string(v.http_port)},
                                    {"{udp_port}", std::to_string(v.trackpad_udp_port)}});
}

void add_service_info_routes(RouteTable& table, const AppState& state, Listener) {
  // The description and the endpoint list are served from memory, on the I/O thread; the page may
  // open a pairing window, which reads the desktop id file, so it runs on the blocking pool.
  table.add_route("GET", "/", {}, with_state(state, service_info_route));
  table.add_route("GET", "/connection/endpoints", {}, with_state(state, connection_endpoints_route));
  table.add_route("GET", "/web", {.blocking = true}, with_state(state, web_page_route));
}

}  // namespace korvanet::server
