#include "hub/extensions.hpp"

#include "hub/companion_state.hpp"

namespace korvanet::server {

void DeviceObserver::on_session_ended(const AppState&, const std::string&, const std::string&) const {}
void DeviceObserver::on_cable_released(const AppState&, const std::string&) const {}
void DeviceObserver::on_disconnected(const AppState&, const std::string&) const {}
void DeviceObserver::on_revoked(const AppState&, const std::string&) const {}

Result<std::optional<std::string>> SessionHook::after_snapshot(const AppState&, const std::string&) const {
  return std::optional<std::string>();
}
Result<bool> SessionHook::allows(const AppState&, const Envelope&) const { return true; }

HubExtensions& HubExtensions::add(std::shared_ptr<const SessionHook> hook) {
  session_hooks.push_back(std::move(hook));
  return *this;
}

HubExtensions& HubExtensions::add(std::shared_ptr<const DeviceObserver> observer) {
  device_observers.push_back(std::move(observer));
  return *this;
}

HubExtensions& HubExtensions::add(std::shared_ptr<const SnapshotContributor> contributor) {
  snapshot_contributors.push_back(std::move(contributor));
  return *this;
}

namespace {

template <typename Call>
void for_each_observer(const AppState& state, const Call& call) {
  if (!state.extensions) return;
  // The extensions are shared read-only, so the list may be walked without a lock.
  for (const auto& observer : state.extensions->device_observers) call(*observer);
}

}  // namespace

void notify_session_ended(const AppState& state, const std::string& token, const std::string& connection_id) {
  for_each_observer(state, [&](const DeviceObserver& o) { o.on_session_ended(state, token, connection_id); });
}

void notify_cable_released(const AppState& state, const std::string& token) {
  for_each_observer(state, [&](const DeviceObserver& o) { o.on_cable_released(state, token); });
}

void notify_disconnected(const AppState& state, const std::string& token) {
  for_each_observer(state, [&](const DeviceObserver& o) { o.on_disconnected(state, token); });
}

void notify_revoked(const AppState& state, const std::string& token) {
  for_each_observer(state, [&](const DeviceObserver& o) { o.on_revoked(state, token); });
}

Status write_initial_snapshot(const AppState& state) {
  if (!state.extensions) return {};
  return state.state->with([&](ServerState& s) {
    for (const auto& contributor : state.extensions->snapshot_contributors) contributor->write_initial(s.snapshot);
  });
}

}  // namespace korvanet::server
