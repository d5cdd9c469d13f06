// The companion state: the one record through which every server task, thread and route reaches
// shared data. Copying an AppState copies handles, never the data behind them.
//
// Locks: each member has its own named mutex. They are taken one at a time and never across a
// wait; where two must be held together, "state lock" is taken first. Only a store writer's lock
// comes before it (storage/store_writer.hpp), and no file is written with "state lock" held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/broadcast.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "hub/bound_ports.hpp"
#include "hub/device_broadcast.hpp"
#include "hub/endpoints.hpp"
#include "hub/extensions.hpp"
#include "hub/snapshot.hpp"
#include "hub/subsystems.hpp"
#include "security/device.hpp"
#include "security/fast_lane.hpp"
#include "security/paired_devices.hpp"
#include "security/pairing_confirmation.hpp"
#include "security/pairing_limits.hpp"
#include "security/pairing_window.hpp"
#include "security/transport_identity.hpp"
#include "storage/store_writer.hpp"

namespace korvanet::server {

inline constexpr std::size_t kRevocationBroadcastCapacity = 32;
inline constexpr std::size_t kBinaryRouteCapacity = 64;

struct ConnectionCounts {
  std::uint64_t network = 0;
  std::uint64_t cable = 0;
};

struct StoredAsset {
  std::string content_type;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// The data behind "state lock".
struct ServerState {
  std::optional<security::PendingPairing> pending_pairing;
  security::PairingAttempts pairing_attempts;         // wrong PINs by peer IP address; memory only
  security::PairingReplayCache pairing_replay_cache;  // answers by request id; memory only
  security::WindowWrongPins window_wrong_pins;        // the open window's, from every address; memory only
  security::PairedDevices paired_devices;             // by bearer token
  std::unordered_map<std::string, ConnectionCounts> connection_counts;
  std::unordered_map<std::string, StoredAsset> assets;
  std::optional<std::string> last_lyrics_request;
  StateSnapshot snapshot;
  // Moves with every change of the stored devices, so a save sees whether they changed behind its
  // writer.
  std::uint64_t paired_devices_version = 0;
};

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using BinaryRoutes = std::unordered_map<std::string, BroadcastSender<SharedBytes>>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Coalesces one kind of patch: a request made before the gate's quiet time after the last send is
// sent once, when that time ends, with the state of that moment; a request after it is sent at
// once, as is every request while no timer can be set (no runtime runs on the calling thread). The
// quiet time is `interval` and, with a byte budget, as long as the last send's bytes over all
// sessions take at that budget, so a burst of changes costs at most the budget a second.
class PatchGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs the function at the time and answers true, or answers false when it cannot.
  using Scheduler = std::function<bool(Clock::time_point, std::function<void()>)>;
  struct Timing {
    std::function<Clock::time_point()> now;
    Scheduler schedule;
  };
  // The steady clock, and timers on the calling thread's runtime.
  static Timing runtime_timing();

  // `bytes_per_second` 0: no budget, the quiet time is `interval` alone.
  explicit PatchGate(std::chrono::milliseconds interval, std::uint64_t bytes_per_second = 0,
                     Timing timing = runtime_timing());
  // `send` reads the newest state, broadcasts it and returns the bytes it put out over all
  // sessions (its text's size times its receivers); called with no lock held. A gate lives as long
  // as its sends' closures: the timer holds `this`.
  void request(std::function<std::uint64_t()> send);
  // The quiet time after a send that put out `bytes`.
  Clock::duration quiet_after(std::uint64_t bytes) const;

 private:
  // Runs `send` and again, at once or by the timer, while requests came in during it.
  void send_now(std::function<std::uint64_t()> send);
  // Sets the timer for `when`; called with `mutex_` held.
  bool arm(Clock::time_point when, const std::function<std::uint64_t()>& send);

  const std::chrono::milliseconds interval_;
  const std::uint64_t bytes_per_second_;
  const Timing timing_;
  std::mutex mutex_;
  std::optional<Clock::time_point> next_allowed_;  // the end of the quiet time after the last send
  bool armed_ = false;                             // a send is due at the quiet time's end
  bool sending_ = false;                           // a send runs now
  bool again_ = false;                             // a request came in while it ran
};

// Devices patches closer together than this go out as one, with the newest list, and a connection
// badge a tenth of a second late is below what a person notices.
inline constexpr std::chrono::milliseconds kDevicesPatchInterval{100};
// What devices patches may take over all sessions together, in bytes a second: a tenth of what a
// Wi-Fi 5 network carries in practice (about 40 MB/s), leaving the rest to video, camera and input.
// Below it (a household: tens of sessions, lists of a few KB) the interval alone applies; a burst of
// 1,000 phones with 146 KB lists then sends a list every 37 s instead of every 100 ms.
inline constexpr std::uint64_t kDeviceListBytesPerSecond = 4'000'000;

using FastLaneTable = security::FastLaneTable;
// The computer-link runtime; the desktop application installs it, headless mode never does.
struct ComputerLinkRuntime;
class Dispatcher;

struct AppState {
  std::shared_ptr<Guarded<ServerState>> state;  // "state lock"
  DeviceBroadcast device_broadcast;
  std::shared_ptr<Guarded<BinaryRoutes>> binary_routes;  // "binary route lock"
  BroadcastSender<std::string> revocation_broadcast;
  std::shared_ptr<Guarded<std::set<std::string>>> trackpad_clients;               // "trackpad client lock"
  std::shared_ptr<Guarded<std::optional<SteadyTime>>> trackpad_activity;          // "trackpad activity lock"
  std::shared_ptr<Guarded<std::optional<SteadyTime>>> android_accessory_request;  // "Android AOA request lock"
  security::TransportIdentity transport_identity;
  std::shared_ptr<Guarded<FastLaneTable>> fast_lanes;                               // "fast lane lock"
  std::shared_ptr<Guarded<std::shared_ptr<ComputerLinkRuntime>>> computer_control;  // "computer control lock"
  // The listeners' ports, recorded by the server start once it has bound them.
  std::shared_ptr<BoundPortsSlot> bound_ports = std::make_shared<BoundPortsSlot>();
  // The device message families, built by the composition root before the server starts; read-only.
  std::shared_ptr<const Dispatcher> dispatcher = nullptr;
  // The subsystems' device observers, snapshot parts and session services, built by the
  // composition root before the server starts; read-only, never null. Empty until then.
  std::shared_ptr<const HubExtensions> extensions = std::make_shared<const HubExtensions>();
  // The writer of "paired-devices.json": "paired device store lock", taken before "state lock".
  std::shared_ptr<StoreWriter> paired_devices_store = std::make_shared<StoreWriter>("paired device store");
  // Each subsystem's shared objects and workers, installed by the composition root before the
  // server starts; never null. The process's main path stops and joins its workers before it
  // returns, as the last handle's release would.
  std::shared_ptr<Subsystems> subsystems = std::make_shared<Subsystems>();
  // The desktop id, loaded once with the state; it does not change while the program runs.
  std::string desktop_id = {};
  // The LAN endpoints the routes name, kept in memory; never null.
  std::shared_ptr<EndpointCache> endpoints = std::make_shared<EndpointCache>();
  // The coalescing of the connection code's devices patches; never null.
  std::shared_ptr<PatchGate> devices_patch_gate =
      std::make_shared<PatchGate>(kDevicesPatchInterval, kDeviceListBytesPerSecond);
};

struct CompanionState {
  AppState app;
  std::string auth_token;  // the desktop UI's bearer token; new at every start, never stored
};

// Everything new_companion_state reads from outside, so tests can build a state without the
// process environment.
struct CompanionStateSources {
  std::optional<std::filesystem::path> config_dir;
};

// Builds the state; a failure it cannot pass over stops the process (exit code 101).
CompanionState new_companion_state();
// Same, from explicit sources; returns the stopping error instead of ending the process.
Result<CompanionState> build_companion_state(const CompanionStateSources& sources);

// Two random version-4 UUIDs as 64 lowercase hexadecimal digits.
std::string make_auth_token();

// The initial server state: the desktop UI's own entry keyed by `auth_token`, the devices stored
// in "paired-devices.json" of the configuration directory, and the snapshot's starting values with
// the registry's devices.
ServerState load_companion_config(const std::string& auth_token);
// Reads the paired devices stored in `dir`; the subsystems load their own files when they are
// installed.
ServerState load_companion_config(const std::string& auth_token, const std::optional<std::filesystem::path>& dir);

AppState clone_app_state(const AppState& state);
std::string auth_token(const CompanionState& state);

Result<nlohmann::ordered_json> start_pairing(const CompanionState& state);
// The open window as PairingInfo, or null when none is open.
Result<nlohmann::ordered_json> pairing_status(const CompanionState& state);
// Opens a new window with this desktop's id (the one loaded with the state), its current name and
// address; the caller holds "state lock".
security::PendingPairing start_pairing_window(ServerState& state, std::string desktop_id);

Status cancel_pending_pairing(const AppState& state);
std::string desktop_security_code(const AppState& state);

// A receiver of the named route, created on first use; sees only packets sent after this call.
Result<BroadcastReceiver<SharedBytes>> subscribe_binary_route(const AppState& state, const std::string& name);
// Sends on an existing route; a missing route or a poisoned lock drops the packet.
void publish_binary_route(const AppState& state, const std::string& name, SharedBytes packet);

// Compact JSON (sorted keys) on the device broadcast, its audience read once; dropped when no
// session listens.
void broadcast_message(const AppState& state, const nlohmann::json& message);

}  // namespace korvanet::server
