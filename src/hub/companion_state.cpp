#include "hub/companion_state.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "async/runtime.hpp"

#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "common/time_text.hpp"
#include "hub/endpoints.hpp"
#include "platform/config_dir.hpp"
#include "security/desktop_identity.hpp"
#include "storage/stale_files.hpp"

namespace korvanet::server {

std::string make_auth_token() { return new_uuid_v4_simple() + new_uuid_v4_simple(); }

ServerState load_companion_config(const std::string& auth_token, const std::optional<std::filesystem::path>& dir) {
  ServerState state;
  state.paired_devices = security::load_paired_devices(auth_token, dir);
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

  // What a write cut short by the end of the process left behind; nothing writes there yet.
  if (sources.config_dir) security::remove_stale_temporary_files(*sources.config_dir);

  auto identity = security::load_transport_identity(sources.config_dir);
  if (!identity) return fail("failed to initialize the Korvanet transport identity: " + identity.error());

  auto server_state = std::make_shared<Guarded<ServerState>>("state", load_companion_config(token, sources.config_dir));

  AppState app{
      std::move(server_state),
      std::move(device_broadcast),
      std::make_shared<Guarded<BinaryRoutes>>("binary route"),
      std::move(revocation_broadcast),
      std::make_shared<Guarded<std::set<std::string>>>("trackpad client"),
      std::make_shared<Guarded<std::optional<SteadyTime>>>("trackpad activity"),
      std::make_shared<Guarded<std::optional<SteadyTime>>>("Android AOA request"),
      std::move(*identity),
      std::make_shared<Guarded<FastLaneTable>>("fast lane"),
      std::make_shared<Guarded<std::shared_ptr<ComputerLinkRuntime>>>("computer control"),
  };
  app.desktop_id = security::load_desktop_id(sources.config_dir);
  return CompanionState{std::move(app), std::move(token)};
}

CompanionState new_companion_state() {
  auto state = build_companion_state({platform::config_dir()});
  if (!state) fatal(state.error());
  return std::move(*state);
}

AppState clone_app_state(const AppState& state) { return state; }

std::string auth_token(const CompanionState& state) { return state.auth_token; }

namespace {
security::PendingPairing open_window(ServerState& state, std::string desktop_id) {
  return security::open_pairing_window(state.pending_pairing,
                                       {std::move(desktop_id), desktop_name(), primary_lan_address()});
}
}  // namespace

security::PendingPairing start_pairing_window(ServerState& state, std::string desktop_id) {
  return open_window(state, std::move(desktop_id));
}

Result<nlohmann::ordered_json> start_pairing(const CompanionState& state) {
  auto guard = state.app.state->lock();
  if (!guard) return fail(guard.error());
  // The id the state was built with: the one its endpoints and discovery answers give.
  return security::pairing_info_json(open_window(**guard, state.app.desktop_id));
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

PatchGate::Timing PatchGate::runtime_timing() {
  return {[] { return Clock::now(); },
          [](Clock::time_point when, std::function<void()> due) {
            Runtime* runtime = Runtime::current_or_null();
            if (runtime == nullptr) return false;
            auto timer = std::make_shared<boost::asio::steady_timer>(runtime->io().get_executor(), when);
            timer->async_wait([timer, due = std::move(due)](boost::system::error_code ec) {
              if (!ec) due();
            });
            return true;
          }};
}

PatchGate::PatchGate(std::chrono::milliseconds interval, std::uint64_t bytes_per_second, Timing timing)
    : interval_(interval), bytes_per_second_(bytes_per_second), timing_(std::move(timing)) {}

PatchGate::Clock::duration PatchGate::quiet_after(std::uint64_t bytes) const {
  const Clock::duration floor = interval_;
  if (bytes_per_second_ == 0) return floor;
  // In double: sessions times list size reaches beyond what nanoseconds times bytes hold.
  const double seconds = static_cast<double>(bytes) / static_cast<double>(bytes_per_second_);
  const auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return std::max(floor, budget);
}

bool PatchGate::arm(Clock::time_point when, const std::function<std::uint64_t()>& send) {
  // The gate lives in the state the send holds, so it outlives the timer.
  armed_ = timing_.schedule(when, [this, send] {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      sending_ = true;
    }
    send_now(send);
  });
  return armed_;
}

void PatchGate::request(std::function<std::uint64_t()> send) {
  {
    std::lock_guard lock(mutex_);
    if (armed_) return;  // the send due reads this change too
    if (sending_) {
      // The running send may have read the state before this change: another follows it.
      again_ = true;
      return;
    }
    if (next_allowed_ && timing_.now() < *next_allowed_ && arm(*next_allowed_, send)) return;
    sending_ = true;
  }
  send_now(std::move(send));
}

void PatchGate::send_now(std::function<std::uint64_t()> send) {
  for (;;) {
    const auto started = timing_.now();
    const std::uint64_t bytes = send();
    std::lock_guard lock(mutex_);
    sending_ = false;
    next_allowed_ = started + quiet_after(bytes);
    if (!again_) return;
    again_ = false;
    if (arm(*next_allowed_, send)) return;
    sending_ = true;
  }
}

}  // namespace korvanet::server
