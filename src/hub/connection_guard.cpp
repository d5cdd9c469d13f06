#include "hub/connection_guard.hpp"

#include <limits>

#include "common/diagnostics.hpp"
#include "hub/device_connections.hpp"
#include "hub/extensions.hpp"

namespace korvanet::server {

namespace {

std::uint64_t& count_of(ConnectionCounts& counts, ConnectionKind kind) {
  return kind == ConnectionKind::cable ? counts.cable : counts.network;
}

}  // namespace

DeviceConnectionGuard::DeviceConnectionGuard(AppState state, std::string token, ConnectionKind kind)
    : state_(std::move(state)), token_(std::move(token)), kind_(kind) {}

DeviceConnectionGuard::DeviceConnectionGuard(DeviceConnectionGuard&& other) noexcept
    : state_(std::exchange(other.state_, std::nullopt)), token_(std::move(other.token_)), kind_(other.kind_) {}

DeviceConnectionGuard::~DeviceConnectionGuard() { drop(); }

void DeviceConnectionGuard::drop() {
  if (!state_) return;
  const AppState state = std::move(*state_);
  state_.reset();

  bool release_needed = false;
  bool entry_removed = false;
  bool changed = false;
  {
    auto guard = state.state->lock();
    if (!guard) {
      log_line(guard.error());
      return;
    }
    ServerState& s = **guard;
    if (s.connection_counts.empty()) return;
    auto entry = s.connection_counts.find(token_);
    const bool cable_held =
        kind_ == ConnectionKind::cable && entry != s.connection_counts.end() && entry->second.cable > 0;
    if (entry != s.connection_counts.end()) {
      auto& count = count_of(entry->second, kind_);
      if (count > 0) --count;
      if (entry->second.network == 0 && entry->second.cable == 0) {
        s.connection_counts.erase(entry);
        entry_removed = true;
      }
      changed = update_device_connection(s, token_);
    }
    if (cable_held) {
      auto now = s.connection_counts.find(token_);
      release_needed = now == s.connection_counts.end() || now->second.cable == 0;
    }
  }

  if (release_needed) release_device_session(state, token_);
  // What the device holds (keys held down, for one) must not outlive its last connection.
  if (entry_removed) notify_disconnected(state, token_);
  if (changed) broadcast_snapshot_devices(state);
}

DeviceConnectionGuard broadcast_devices_patch(const AppState& state, const std::string& token, ConnectionKind kind) {
  bool changed = false;
  {
    auto guard = state.state->lock_or_fatal();
    auto& count = count_of(guard->connection_counts[token], kind);
    if (count < std::numeric_limits<std::uint64_t>::max()) ++count;
    changed = update_device_connection(*guard, token);
    // An accepted WebSocket always rebuilds the list, so that its snapshot carries the new
    // "lastSeenAt" even when the connection changed neither the flag nor the type.
    if (!changed && kind == ConnectionKind::network) refresh_snapshot_devices(*guard);
  }
  if (changed) broadcast_snapshot_devices(state);
  return DeviceConnectionGuard(clone_app_state(state), token, kind);
}

void release_device_session(const AppState& state, const std::string& token) {
  // Dropping the route's sender ends the stream for every transport still reading it; the entry
  // is taken out under "binary route lock" and dropped after it.
  BinaryRoutes::node_type route;
  if (auto routes = state.binary_routes->lock()) route = (*routes)->extract(token);
  route = {};
  notify_cable_released(state, token);
}

std::optional<StoredAssetCopy> stored_asset_for_id(const AppState& state, const std::string& asset_id) {
  auto guard = state.state->lock_or_fatal();
  if (guard->assets.empty()) return std::nullopt;
  auto it = guard->assets.find(asset_id);
  if (it == guard->assets.end()) return std::nullopt;
  StoredAssetCopy copy{it->second.content_type, {}};
  if (it->second.bytes) copy.bytes = *it->second.bytes;
  return copy;
}

}  // namespace korvanet::server
