// The OBS WebSocket client: one task for the life of the process that connects to OBS Studio's
// WebSocket server (protocol version 5), identifies, follows its scene, recording and streaming
// state, carries out the queued commands and reconnects for ever. Its failures show only as
// `isConnected` false and as the retry; it writes no log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "hub/companion_state.hpp"
#include "hub/subsystems.hpp"
#include "obs/obs_commands.hpp"

namespace korvanet::obs {

// A failed connection or identification is retried after this, or at once when a command comes.
inline constexpr std::chrono::seconds kObsRetryWait{3};
// After a connection that was running ends, before the next attempt; commands wait meanwhile.
inline constexpr std::chrono::seconds kObsReconnectPause{2};
// Bounds of the handshake: the connection with its upgrade, then each of the two reads (Hello and
// Identified). A peer silent beyond them counts as a failed identification, so it can hold neither
// the client nor a queued settings change.
inline constexpr std::chrono::seconds kObsConnectLimit{5};
inline constexpr std::chrono::seconds kObsHandshakeReadLimit{5};
// The largest message taken from OBS; a larger one ends the connection.
inline constexpr std::size_t kObsMessageLimit = 4 * 1024 * 1024;

enum class ObsClientPhase { connecting, hello, identified_check, running, pause, waiting };

// The client task's handle, registered in the companion's subsystems. start() spawns the task
// once; stop() makes it end at its next wait (its connection is shut), join() waits for that.
class ObsClient final : public server::OwnedWorker {
 public:
  ObsClient();
  ~ObsClient() override;

  // Creates the command channel and fills the state's `obs_command_slot` with its sender when that slot is
  // still empty (otherwise the earlier sender stays); reads the settings with load_obs_config() and
  // spawns the task on `executor`. A second call does nothing. `on_phase`, when given, hears each
  // state the task enters (for tests).
  void start(const server::AppState& state, boost::asio::any_io_executor executor,
             std::function<void(ObsClientPhase)> on_phase = {});
  void stop() override;
  void join() override;

  struct Control;

 private:
  std::shared_ptr<Control> control_;
};

// The server start's slot: starts the client registered in the state's subsystems on the
// process's runtime; does nothing when no client is registered.
void start_obs_client(const server::AppState& state);

}  // namespace korvanet::obs
