// The virtual Xbox 360 controller: one device at a time owns it; its states travel through a
// latest-value mailbox to the worker "korvanet-gamepad", the only code that talks to the bus.
//
// Locks: "gamepad active token lock" and "gamepad state lock" are each held briefly, never
// together, and never with "state lock".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "common/queue.hpp"
#include "common/result.hpp"
#include "platform/controller_bus.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::input {

// The payload of "gamepad.state". Axes are -1..1, triggers 0..1, checked before narrowing.
struct ControllerState {
  std::vector<std::string> buttons;
  std::optional<std::uint64_t> seq;
  float left_x = 0;
  float left_y = 0;
  float right_x = 0;
  float right_y = 0;
  float left_trigger = 0;
  float right_trigger = 0;
};

// The first failing check's text, in the order buttons, seq, leftX, leftY, rightX, rightY,
// leftTrigger, rightTrigger; "seq" that is not a non-negative integer counts as absent.
Result<ControllerState> read_controller_state(const nlohmann::json& message);

// The bit of a button name in the report's button word; 0 for "reserved" (the Share button,
// which has no bit) and none for an unknown name.
std::optional<std::uint16_t> controller_button_bit(std::string_view name);

// The bus report of a state: triggers to 0..255, axes to -32768..32767, halves away from zero.
platform::XusbReport controller_report(const ControllerState& state);

// Shared by every holder of the handle and the worker.
struct GamepadShared {
  Guarded<std::optional<std::string>> active_owner{"gamepad active token"};
  Guarded<std::optional<std::pair<std::string, ControllerState>>> pending_state{"gamepad state"};
  // True while an ApplyState for the pending state is queued.
  std::atomic<bool> wake{false};
};

// Where the worker answers one activation. Whoever comes second learns what the first did: an
// answer that finds the requester gone is discarded, and the worker undoes what it built for it.
class ActivationReply {
 public:
  // Worker: false when the requester has stopped waiting.
  bool deliver(Status answer);
  bool abandoned();
  // Requester: the answer, or none when it did not come in time (the reply is then abandoned).
  std::optional<Status> wait(std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Status> answer_;
  bool abandoned_ = false;
};

namespace gamepad_command {
struct Activate {
  std::shared_ptr<ActivationReply> reply;
  std::string token;
};
struct ApplyState {};
struct Release {
  std::string token;
};
}  // namespace gamepad_command

using GamepadCommand = std::variant<gamepad_command::Activate, gamepad_command::ApplyState, gamepad_command::Release>;

struct GamepadHandle {
  QueueSender<GamepadCommand> commands;
  std::shared_ptr<GamepadShared> shared;
};

inline constexpr std::chrono::seconds kGamepadActivationWait{6};
inline constexpr std::uint16_t kXbox360VendorId = 0x045E;
inline constexpr std::uint16_t kXbox360ProductId = 0x028E;

// The command queue's bound. Only activations count against it (beyond it they are refused like a
// missing worker); state updates, coalesced to at most one queued, and releases are always
// accepted.
inline constexpr std::size_t kGamepadQueueCapacity = 16;

// The thread "korvanet-gamepad", owned by `InputWorkers` (input_subsystem.hpp). stop() closes the
// queue: queued commands still run, then the controller is unplugged and the thread ends.
class GamepadWorker {
 public:
  Status start(std::shared_ptr<platform::ControllerBus> bus);
  void stop() { thread_.stop(); }
  void join() { thread_.join(); }
  // Empty (the worker is unavailable) until started.
  const GamepadHandle& handle() const { return handle_; }

 private:
  GamepadHandle handle_;
  platform::WorkerThread thread_;
};

// A started worker on the desktop's bus (or `bus`); the thread's start error otherwise.
Result<std::unique_ptr<GamepadWorker>> start_gamepad_worker();
Result<std::unique_ptr<GamepadWorker>> start_gamepad_worker(std::shared_ptr<platform::ControllerBus> bus);

// Queues an activation for the device; the reply is none when the worker is gone.
std::shared_ptr<ActivationReply> request_gamepad_activation(const GamepadHandle& worker, const std::string& token);

// Asks the worker for the controller on the device's behalf and waits at most `wait` for the
// answer. An activation that completes after the wait gave up is undone by the worker, so a
// device told "did not become ready" never holds the controller.
Status activate_gamepad(const GamepadHandle& worker, const std::string& token,
                        std::chrono::nanoseconds wait = kGamepadActivationWait);

// Checks the message and parks it for the worker when the device owns the controller; never waits
// for the bus. States of other devices and stale states are dropped with success.
Status apply_gamepad_state(const GamepadHandle& worker, const nlohmann::json& message, const std::string& token);

// The worker's thread body; ends once the queue is closed.
void gamepad_worker_main(QueueReceiver<GamepadCommand> receiver, std::shared_ptr<GamepadShared> shared,
                         std::shared_ptr<platform::ControllerBus> bus);

}  // namespace korvanet::input
