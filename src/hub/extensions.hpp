// The hub's plug-in points: what a subsystem takes back when a device goes away, its part of the
// state snapshot, and the session services of the camera, second-screen and computer-link
// subsystems. The composition root builds one `HubExtensions` before the server starts and shares
// it read-only through `AppState::extensions`; the hub names no subsystem.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "hub/device_broadcast.hpp"
#include "hub/session_services.hpp"
#include "hub/snapshot.hpp"

namespace korvanet::server {

struct AppState;

// What a subsystem releases for a device. Every moment is called without any lock held, in the
// order the observers were added; each release takes its own locks and reports nothing.
class DeviceObserver {
 public:
  virtual ~DeviceObserver() = default;
  // A WebSocket session of the device ended: its outbound task is over and its fast lanes are
  // dropped; the connection is not counted out yet.
  virtual void on_session_ended(const AppState& state, const std::string& token,
                                const std::string& connection_id) const;
  // The device's last cable connection ended; its binary media route is already dropped.
  virtual void on_cable_released(const AppState& state, const std::string& token) const;
  // The device has no connection left (after `on_cable_released` when that ran too).
  virtual void on_disconnected(const AppState& state, const std::string& token) const;
  // The device's pairing was removed, by the desktop or by the device itself; before its sessions
  // hear of it.
  virtual void on_revoked(const AppState& state, const std::string& token) const;
};

// A subsystem's part of the state snapshot.
class SnapshotContributor {
 public:
  virtual ~SnapshotContributor() = default;
  // Writes the part's starting value; called once with "state lock" held, before the server starts.
  virtual void write_initial(StateSnapshot& snapshot) const = 0;
};

// A subsystem's say in what a device session sends: a text right after the initial snapshot, and
// a veto over broadcast messages (a consent the user gave or withdrew). Errors are poisoned locks'
// texts; the defaults send nothing and veto nothing.
class SessionHook {
 public:
  virtual ~SessionHook() = default;
  // Sent to the device after its snapshot (and the secure listener's offer).
  virtual Result<std::optional<std::string>> after_snapshot(const AppState& state, const std::string& token) const;
  // Asked anew for every envelope before it goes to any device; false holds it back.
  virtual Result<bool> allows(const AppState& state, const Envelope& envelope) const;
};

struct HubExtensions {
  CameraSessionServices camera;
  SecondScreenSessionServices second_screen;
  ComputerLinkSessionServices computer_links;
  std::vector<std::shared_ptr<const DeviceObserver>> device_observers;  // in release order
  std::vector<std::shared_ptr<const SnapshotContributor>> snapshot_contributors;
  std::vector<std::shared_ptr<const SessionHook>> session_hooks;

  HubExtensions& add(std::shared_ptr<const DeviceObserver> observer);
  HubExtensions& add(std::shared_ptr<const SnapshotContributor> contributor);
  HubExtensions& add(std::shared_ptr<const SessionHook> hook);
};

// Each calls that moment of every observer of the state's extensions, in order.
void notify_session_ended(const AppState& state, const std::string& token, const std::string& connection_id);
void notify_cable_released(const AppState& state, const std::string& token);
void notify_disconnected(const AppState& state, const std::string& token);
void notify_revoked(const AppState& state, const std::string& token);

// Writes every contributor's starting part into the live snapshot; a poisoned "state lock" is the
// error.
Status write_initial_snapshot(const AppState& state);

}  // namespace korvanet::server
