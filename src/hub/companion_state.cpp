#include "hub/companion_state.hpp"

#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"
#include "deck/core/store.hpp"
#include "hub/endpoints.hpp"
#include "platform/config_dir.hpp"
#include "platform/controller_bus.hpp"
#include "security/desktop_identity.hpp"

namespace korvanet::server {

namespace {

void load_deck_state(ServerState& state, const std::optional<std::filesystem::path>& config_dir) {
  auto deck = deck::load_stored_deck(config_dir).value_or(deck::default_deck_config());
  state.snapshot.active_profile_id = std::move(deck.active_profile_id);
  state.snapshot.profiles = std::move(deck.profiles);
  if (auto icons = deck::deck_icons_dir(config_dir)) {
    for (auto& icon : deck::load_custom_deck_icons(*icons)) {
      state.assets[icon.asset_id] =
          StoredAsset{"image/png", std::make_shared<const std::vector<std::uint8_t>>(std::move(icon.bytes))};
    }
  }
}

}  // namespace

std::string make_auth_token() { return new_uuid_v4_simple() + new_uuid_v4_simple(); }

ServerState load_companion_config(const std::string& auth_token, const std::optional<std::filesystem::path>& dir) {
  ServerState state;
  state.paired_devices = security::load_paired_devices(auth_token, dir);
  load_deck_state(state, dir);
  for (const auto& [token, device] : state.paired_devices) state.snapshot.devices.push_back(device);
  return state;
}

ServerState load_companion_config(const std::string& auth_token) {
  return load_companion_config(auth_token, platform::config_dir());
}

Result<CompanionState> build_companion_state(const CompanionStateSources& sources) {
  DeviceBroadcast device_broadcast;
  BroadcastSender<std::string> revocation_broadcast(kRevocationBroadcastCapacity);
  std::string token = make_auth_token();

  auto workers = std::make_shared<CompanionWorkers>();

  auto identity = security::load_transport_identity(sources.config_dir);
  if (!identity) return fail("failed to initialize the Korvanet transport identity: " + identity.error());

  auto server_state = std::make_shared<Guarded<ServerState>>("state", load_companion_config(token, sources.config_dir));

  if (auto started = workers->gamepad.start(platform::controller_bus()); !started) {
    return fail("could not start gamepad worker: " + started.error());
  }
  if (auto started = workers->system_gesture.start(); !started) return fail(started.error());
  if (auto started = workers->trackpad.start(input::default_trackpad_environment(workers->system_gesture.queue()));
      !started) {
    return fail("could not start trackpad worker: " + started.error());
  }
  if (auto started = workers->keyboard.start(); !started) return fail(started.error());

  AppState app{
      std::move(server_state),
      std::move(device_broadcast),
      std::make_shared<Guarded<BinaryRoutes>>("binary route"),
      std::move(revocation_broadcast),
      workers->gamepad.handle(),
      workers->trackpad.sender(),
      std::make_shared<Guarded<std::set<std::string>>>("trackpad client"),
      std::make_shared<Guarded<std::optional<SteadyTime>>>("trackpad activity"),
      std::make_shared<Guarded<std::optional<SteadyTime>>>("Android AOA request"),
      std::move(*identity),
      std::make_shared<Guarded<FastLaneTable>>("fast lane"),
      std::make_shared<Guarded<std::shared_ptr<ComputerLinkRuntime>>>("computer control"),
  };
  app.keyboard = workers->keyboard.sender();
  return CompanionState{std::move(app), std::move(token), std::move(workers)};
}

void CompanionWorkers::stop() {
  trackpad.stop();
  gamepad.stop();
  keyboard.stop();
}

void CompanionWorkers::join() {
  trackpad.join();
  system_gesture.stop();
  system_gesture.join();
  gamepad.join();
  keyboard.join();
}

CompanionState new_companion_state() {
  auto state = build_companion_state({platform::config_dir()});
  if (!state) fatal(state.error());
  return std::move(*state);
}

AppState clone_app_state(const AppState& state) { return state; }

std::string auth_token(const CompanionState& state) { return state.auth_token; }

security::PendingPairing start_pairing_window(ServerState& state) {
  return security::open_pairing_window(state.pending_pairing,
                                       {security::load_desktop_id(), desktop_name(), primary_lan_address()});
}

Result<nlohmann::ordered_json> start_pairing(const CompanionState& state) {
  auto guard = state.app.state->lock();
  if (!guard) return fail(guard.error());
  return security::pairing_info_json(start_pairing_window(**guard));
}

Result<nlohmann::ordered_json> pairing_status(const CompanionState& state) {
  auto guard = state.app.state->lock();
  if (!guard) return fail(guard.error());
  auto window = security::take_pending_pairing((*guard)->pending_pairing);
  if (!window) return nlohmann::ordered_json(nullptr);
  return security::pairing_info_json(*window);
}

Status cancel_pending_pairing(const AppState& state) {
  return state.state->with([](ServerState& s) { s.pending_pairing.reset(); });
}

std::string desktop_security_code(const AppState& state) { return state.transport_identity.certificate_sha256(); }

Result<BroadcastReceiver<SharedBytes>> subscribe_binary_route(const AppState& state, const std::string& name) {
  auto routes = state.binary_routes->lock();
  if (!routes) return fail(routes.error());
  auto it = (*routes)->find(name);
  if (it == (*routes)->end()) it = (*routes)->emplace(name, BroadcastSender<SharedBytes>(kBinaryRouteCapacity)).first;
  return it->second.subscribe();
}

void publish_binary_route(const AppState& state, const std::string& name, SharedBytes packet) {
  std::optional<BroadcastSender<SharedBytes>> sender;
  {
    auto routes = state.binary_routes->lock();
    if (!routes) return;
    auto it = (*routes)->find(name);
    if (it == (*routes)->end()) return;
    sender = it->second;
  }
  sender->send(std::move(packet));
}

void broadcast_message(const AppState& state, const nlohmann::json& message) { state.device_broadcast.send(message); }

}  // namespace korvanet::server
