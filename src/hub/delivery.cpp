#include "hub/delivery.hpp"

#include "hub/trackpad_activity.hpp"

namespace korvanet::server {

Result<std::string> state_snapshot_message(const AppState& state) {
  return state.state->with([](ServerState& s) {
    return nlohmann::json{{"state", serialize_state_snapshot(s.snapshot)}, {"type", "state.snapshot"}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
}

bool has_only_live_parts(const nlohmann::json& state_object) {
  if (!state_object.is_object() || state_object.empty()) return false;
  for (auto it = state_object.begin(); it != state_object.end(); ++it) {
    if (it.key() != "music" && it.key() != "lyrics" && it.key() != "system") return false;
  }
  return true;
}

Result<DeliveryTarget> delivery_target(const AppState& state, const std::string& token) {
  return state.state->with([&](ServerState& s) {
    DeliveryTarget target{token, false, false};
    if (auto device = s.paired_devices.find(token); device != s.paired_devices.end()) {
      target.paired = true;
      target.desktop = device->second.platform == "desktop";
    }
    return target;
  });
}

Result<bool> should_deliver(const AppState& state, const DeliveryTarget& device, const Envelope& envelope) {
  if (state.extensions) {
    for (const auto& hook : state.extensions->session_hooks) {
      auto allowed = hook->allows(state, envelope);
      if (!allowed) return fail(allowed.error());
      if (!*allowed) return false;
    }
  }
  if (envelope.desktop_only) return device.paired && device.desktop;
  if (envelope.target_token && *envelope.target_token != device.token) return false;
  if (!device.paired) return false;
  // The trackpad rules concern patches only.
  if (!envelope.state_patch) return true;

  auto trackpad_client =
      state.trackpad_clients->with([&](std::set<std::string>& c) { return c.contains(device.token); });
  if (!trackpad_client) return fail(trackpad_client.error());
  if (!*trackpad_client) return true;
  auto active = trackpad_recently_active(state);
  if (!active) return fail(active.error());
  if (*active && envelope.patch_only_live_parts) return false;
  return !envelope.patch_empty;
}

Result<bool> should_deliver_to_device(const AppState& state, const std::string& token, std::string_view text) {
  auto device = delivery_target(state, token);
  if (!device) return fail(device.error());
  return should_deliver(state, *device, make_envelope(std::string(text)));
}

Result<RevocationWatch> RevocationWatch::start(const AppState& state, const std::string& token) {
  auto revocations = state.revocation_broadcast.subscribe();
  auto paired = state.state->with([&](ServerState& s) { return s.paired_devices.contains(token); });
  if (!paired) return fail(paired.error());
  return RevocationWatch(token, std::move(revocations), *paired);
}

Result<bool> RevocationWatch::paired(const AppState& state) {
  using Kind = Received<std::string>::Kind;
  bool behind = false;
  if (!revocations_.has_news()) return paired_;
  for (auto item = revocations_.try_recv(); item.kind == Kind::value || item.kind == Kind::lagged;
       item = revocations_.try_recv()) {
    if (item.kind == Kind::lagged) behind = true;
    if (item.kind == Kind::value && item.value == token_) paired_ = false;
  }
  if (behind && paired_) {
    auto still = state.state->with([&](ServerState& s) { return s.paired_devices.contains(token_); });
    if (!still) return fail(still.error());
    paired_ = *still;
  }
  return paired_;
}

}  // namespace korvanet::server
