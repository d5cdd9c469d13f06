#include "pairing/pairing_routes.hpp"

#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"
#include "hub/device_connections.hpp"
#include "hub/endpoint_record.hpp"
#include "hub/endpoints.hpp"
#include "hub/paired_device_registry.hpp"
#include "net/http/json_body.hpp"
#include "net/http/route_failure.hpp"
#include "security/paired_devices.hpp"
#include "security/pairing_limits.hpp"

namespace korvanet::server {

namespace {

using security::SteadyClock;

HttpReply ordered_json_reply(unsigned status, const nlohmann::ordered_json& value) {
  return {status, "application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
}

HttpReply confirmation_reply(const security::Device& device, const std::string& token) {
  return HttpReply::json(200, {{"device", security::serialize_paired_device(device)}, {"token", token}});
}

std::size_t computer_count(const ServerState& state) {
  return static_cast<std::size_t>(
      std::count_if(state.paired_devices.begin(), state.paired_devices.end(),
                    [](const auto& e) { return e.second.platform == security::kComputerPlatform; }));
}

}  // namespace

HttpReply pair_info_route(const AppState& state, const RouteInput& input) {
  auto guard = state.state->lock();
  if (!guard) return poisoned_lock_reply(guard.error());
  auto window = security::take_pending_pairing((*guard)->pending_pairing);
  if (!window) return HttpReply::error(423, "pairing_closed");

  const std::string authority = request_authority(input.request.header("host"), 4177);
  const std::string secure = authority_with_port(authority, host_header_port(authority));
  const nlohmann::ordered_json reply = {
      {"id", window->id},
      {"desktopId", window->desktop_id},
      {"desktopName", window->desktop_name},
      {"pairUrl", "http://" + authority + "/pair"},
      {"expiresAt", window->expires_at},
      {"secureUrl", "https://" + secure},
      {"secureWsUrl", "wss://" + secure + "/ws"},
      {"certificateSha256", state.transport_identity.certificate_sha256()},
      {"transportProtocolVersion", kTransportProtocolVersion},
      {"computerControlVersion", kComputerControlVersion},
      {"connectionAddresses", drop_virtual_interfaces(connection_endpoints(state.bound_ports->get()))},
  };
  return ordered_json_reply(200, reply);
}

void record_failed_pairing_attempt(ServerState& state, const std::string& peer_ip, SteadyClock::time_point now) {
  security::record_failed_attempt(state.pairing_attempts, peer_ip, now);
}

ConfirmPairingStep confirm_pairing_locked(ServerState& state, const std::string& peer_ip,
                                          const security::ConfirmPairingRequest& request, SteadyClock::time_point now) {
  security::drop_expired_replays(state.pairing_replay_cache, now);

  if (request.request_id && !security::is_valid_request_id(*request.request_id)) {
    return {HttpReply::error(400, "invalid_request_id"), {}};
  }

  if (request.request_id) {
    auto replay = state.pairing_replay_cache.find(*request.request_id);
    if (replay != state.pairing_replay_cache.end() && request.session_id &&
        *request.session_id == replay->second.window_id && replay->second.peer_ip == peer_ip &&
        state.paired_devices.contains(replay->second.token)) {
      return {confirmation_reply(replay->second.device, replay->second.token), {}};
    }
  }

  if (auto retry_after = security::blocked_retry_after(state.pairing_attempts, peer_ip, now)) {
    return {HttpReply::json(429, {{"error", "too_many_attempts"}, {"retryAfterSeconds", *retry_after}}), {}};
  }

  auto window = security::take_pending_pairing(state.pending_pairing);
  if (!window) return {HttpReply::error(423, "pairing_closed"), {}};

  if ((request.session_id && *request.session_id != window->id) || request.pin != window->pin) {
    record_failed_pairing_attempt(state, peer_ip, now);
    ConfirmPairingStep step{HttpReply::error(401, "invalid_or_expired_pin"), {}};
    if (security::count_window_wrong_pin(state.window_wrong_pins, window->id)) {
      // As cancel_pending_pairing: later confirmations find no window until the user opens one.
      state.pending_pairing.reset();
      step.window_closed = true;
    }
    return step;
  }

  if (request.platform && *request.platform == security::kComputerPlatform &&
      computer_count(state) >= security::kMaxComputerDevices) {
    return {HttpReply::error(409, "computer_limit_reached"), {}};
  }

  const std::string token = new_uuid_v4_simple() + new_uuid_v4_simple();
  security::Device device;
  device.id = new_uuid_v4();
  device.name = request.name.value_or("Mobile Device");
  device.platform = request.platform.value_or("ios");
  device.paired_at = utc_timestamp_after(0);
  device.last_seen_at = utc_timestamp_after(0);
  device.is_connected = false;

  state.paired_devices.insert_or_assign(token, device);
  if (request.request_id) {
    state.pairing_replay_cache.insert_or_assign(
        *request.request_id,
        security::PairingReplayEntry{window->id, peer_ip, token, device, now + security::kReplayLifetime});
  }
  state.pairing_attempts.erase(peer_ip);
  refresh_snapshot_devices(state);

  std::vector<nlohmann::json> broadcasts;
  broadcasts.push_back(devices_patch_message(state.snapshot.devices));
  broadcasts.push_back(
      {{"desktopOnly", true}, {"device", security::serialize_paired_device(device)}, {"type", "pairing.success"}});
  return {confirmation_reply(device, token), std::move(broadcasts), true, false, token, request.request_id};
}

void drop_unsaved_pairing(ServerState& state, const ConfirmPairingStep& step) {
  if (!step.token) return;
  state.paired_devices.erase(*step.token);
  if (step.request_id) state.pairing_replay_cache.erase(*step.request_id);
  refresh_snapshot_devices(state);
}

HttpReply confirm_pairing(const AppState& state, const std::string& peer_ip,
                          const security::ConfirmPairingRequest& request, std::optional<SteadyClock::time_point> now) {
  std::optional<ConfirmPairingStep> step;
  auto changed = change_paired_devices(
      state,
      [&](ServerState& s) {
        step = confirm_pairing_locked(s, peer_ip, request, now.value_or(SteadyClock::now()));
        return step->registry_changed;
      },
      [&](ServerState& s) { drop_unsaved_pairing(s, *step); });
  if (!step) return poisoned_lock_reply(changed.error());
  if (changed && changed->unsaved()) return HttpReply::error(500, "pairing_not_saved");
  if (step->window_closed) {
    log_line("[sablecrest] pairing window closed after " + std::to_string(security::kMaxWrongPinsPerWindow) +
             " wrong PINs");
    if (auto notice = state.subsystems->find<PairingWindowNotice>(); notice && notice->closed_after_wrong_pins) {
      notice->closed_after_wrong_pins();
    }
  }
  for (const auto& message : step->broadcasts) broadcast_message(state, message);
  return std::move(step->reply);
}

HttpReply confirm_pairing_route(const AppState& state, const RouteInput& input) {
  auto request =
      read_json_body_as<security::ConfirmPairingRequest>(input.request, security::read_confirm_pairing_request);
  if (!request) return std::move(request.error());
  return confirm_pairing(state, input.request.peer_ip.value_or(""), *request);
}

void add_pairing_routes(RouteTable& table, const AppState& state, Listener) {
  table.add_route("GET", "/pair", {.blocking = true}, with_state(state, pair_info_route));
  table.add_route("POST", "/pair/confirm", {.json_body = true, .blocking = true},
                  with_state(state, confirm_pairing_route));
}

}  // namespace korvanet::server
