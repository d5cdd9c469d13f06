// Counting a device's open connections in and out, and taking back what a departed device held.
//
// Every open connection of a device (a WebSocket session on either listener, a cable session)
// holds one DeviceConnectionGuard. The guard's end is the only place where the connection is
// counted out, however the connection ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/companion_state.hpp"

namespace korvanet::server {

enum class ConnectionKind { network, cable };

class DeviceConnectionGuard {
 public:
  DeviceConnectionGuard(AppState state, std::string token, ConnectionKind kind);
  DeviceConnectionGuard(DeviceConnectionGuard&& other) noexcept;
  DeviceConnectionGuard& operator=(DeviceConnectionGuard&&) = delete;
  DeviceConnectionGuard(const DeviceConnectionGuard&) = delete;
  DeviceConnectionGuard& operator=(const DeviceConnectionGuard&) = delete;
  // Counts the connection out (see drop()).
  ~DeviceConnectionGuard();

  // Lowers the token's count of this kind (never below 0), removes the entry when both counts are
  // 0 and refreshes the device's connection state; then, without "state lock": releases the
  // device's session resources when its last cable connection ended, tells the device observers
  // when its last connection ended, and broadcasts the device list when the connected flag or
  // type changed. Runs once; later calls do nothing.
  void drop();

  const std::string& token() const { return token_; }
  ConnectionKind kind() const { return kind_; }

 private:
  std::optional<AppState> state_;  // empty once dropped or moved from
  std::string token_;
  ConnectionKind kind_;
};

// Counts a new connection of the device in (saturating), and broadcasts the devices patch when its
// connected flag or connection type changed. A network connection always rebuilds the snapshot's
// device list (a new "lastSeenAt" alone broadcasts nothing). A poisoned "state lock" is fatal.
DeviceConnectionGuard broadcast_devices_patch(const AppState& state, const std::string& token, ConnectionKind kind);

// Takes back what the device holds over a cable: its binary media route, then whatever the device
// observers release at the last cable's end. Reports nothing; harmless for a device that holds
// nothing.
void release_device_session(const AppState& state, const std::string& token);

struct StoredAssetCopy {
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// A copy of one stored asset by exact id; nothing when it is not stored. A poisoned "state lock"
// is fatal.
std::optional<StoredAssetCopy> stored_asset_for_id(const AppState& state, const std::string& asset_id);

}  // namespace korvanet::server
