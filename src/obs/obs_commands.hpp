// What reaches the OBS client from the rest of the process: its settings record, the six commands
// and the unbounded command channel, the slot that holds the channel's sender (filled once, when
// the client starts), and the translation of the OBS deck actions into commands.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::obs {

// The OBS WebSocket server to reach. The password is a user secret: never logged, never sent as is.
struct ObsConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4455;
  std::optional<std::string> password;
  bool operator==(const ObsConfig&) const = default;
};

struct RecordToggle {
  bool operator==(const RecordToggle&) const = default;
};
struct StreamToggle {
  bool operator==(const StreamToggle&) const = default;
};
struct SceneSwitch {
  std::string scene_name;
  bool operator==(const SceneSwitch&) const = default;
};
struct SourceToggle {
  std::string scene_name;
  std::string source_name;
  bool operator==(const SourceToggle&) const = default;
};
struct MuteToggle {
  std::string input_name;
  bool operator==(const MuteToggle&) const = default;
};
// New settings, sent after they were stored; the client reconnects with them.
struct ConfigUpdate {
  ObsConfig config;
  bool operator==(const ConfigUpdate&) const = default;
};

using ObsCommand = std::variant<RecordToggle, StreamToggle, SceneSwitch, SourceToggle, MuteToggle, ConfigUpdate>;

namespace detail {
struct ObsChannelShared {
  std::mutex mutex;
  std::deque<ObsCommand> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<const std::function<void()>> waker;
};
}  // namespace detail

// Many senders; sending never waits and fails only once the receiver is gone.
class ObsCommandSender {
 public:
  ObsCommandSender() = default;
  explicit ObsCommandSender(std::shared_ptr<detail::ObsChannelShared> shared);
  ObsCommandSender(const ObsCommandSender& other);
  ObsCommandSender& operator=(const ObsCommandSender& other);
  ObsCommandSender(ObsCommandSender&& other) noexcept = default;
  ObsCommandSender& operator=(ObsCommandSender&& other) noexcept;
  ~ObsCommandSender();

  // False when the receiver is gone (or this sender is empty).
  bool send(ObsCommand command) const;
  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  void release();
  std::shared_ptr<detail::ObsChannelShared> shared_;
};

// The one receiver, owned by the client task.
class ObsCommandReceiver {
 public:
  explicit ObsCommandReceiver(std::shared_ptr<detail::ObsChannelShared> shared) : shared_(std::move(shared)) {}
  ObsCommandReceiver(ObsCommandReceiver&&) noexcept = default;
  ObsCommandReceiver& operator=(ObsCommandReceiver&&) noexcept = default;
  ObsCommandReceiver(const ObsCommandReceiver&) = delete;
  ~ObsCommandReceiver();

  std::optional<ObsCommand> try_recv();
  // False once every sender is gone.
  bool has_senders() const;
  // Called from the sending thread after each send and when the last sender goes; it must not
  // block (it posts a wake-up to the receiving task).
  void set_waker(std::function<void()> waker);

 private:
  std::shared_ptr<detail::ObsChannelShared> shared_;
};

std::pair<ObsCommandSender, ObsCommandReceiver> make_obs_command_channel();

// The process's `obs_command_sender` slot, registered by `install_obs`: set at most once,
// never cleared, read from any thread.
class ObsCommandSlot {
 public:
  // Stores `sender` when the slot is still empty; otherwise the earlier sender stays and false is
  // answered.
  bool install(ObsCommandSender sender);
  bool installed() const;
  // "OBS client is not running" while empty; "channel closed" once the client's receiver is gone.
  Status send(ObsCommand command) const;

 private:
  mutable std::mutex mutex_;
  std::optional<ObsCommandSender> sender_;
};

// The command of an "obs_*" deck action, queued on `slot` without waiting for OBS. Names go as
// stored (any string, empty ones included). Errors: "Missing <field> in <type>", "Unsupported OBS
// action: <type>", "OBS client is not running", "Failed to dispatch OBS action: channel closed".
Status validate_obs_action(const nlohmann::json& action, const ObsCommandSlot& slot);

}  // namespace korvanet::obs
