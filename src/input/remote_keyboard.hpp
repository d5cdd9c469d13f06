// The remote keyboard: "keyboard.event" messages of devices (and key transitions of linked
// computers) are checked here and carried out, strictly in arrival order, by the one worker
// thread "korvanet-keyboard", owned by `InputWorkers` (input_subsystem.hpp). The worker alone owns
// the list of held keys, and remembers which senders hold each key so that a sender that goes
// away can be released.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/queue.hpp"
#include "common/result.hpp"
#include "platform/worker_thread.hpp"

namespace korvanet::input {

inline constexpr std::size_t kMaxRemoteKeyboardModifiers = 6;
inline constexpr std::size_t kMaxRemoteKeyboardText = 64;  // Unicode scalar values

namespace keyboard_command {
struct Key {
  std::string key;
  std::vector<std::string> modifiers;
};
struct Text {
  std::string text;
};
struct KeyState {
  std::string key;
  bool down = false;
  bool repeat = false;
};
struct Reset {};
// The sender has gone: its held keys are released unless another sender holds them too.
struct ReleaseSender {};
}  // namespace keyboard_command

struct RemoteKeyboardCommand {
  std::variant<keyboard_command::Key, keyboard_command::Text, keyboard_command::KeyState, keyboard_command::Reset,
               keyboard_command::ReleaseSender>
      command;
  std::string sender;  // who holds the keys it presses: a linked computer's id; none for a device's message
};

enum class KeyboardModifier { ctrl, alt, shift, meta };

// Line breaks become "enter", a single space "space"; the empty text has no name.
std::optional<std::string> character_key_name(std::string_view key);
// One non-control character, or one of the named keys (ASCII letters compared lower-cased).
bool validate_remote_key(std::string_view name);
// The modifier a name stands for, trimmed and lower-cased; none for any other name ("fn" too).
std::optional<KeyboardModifier> parse_keyboard_modifiers(std::string_view name);

// The command an event asks for, or the text it is refused with.
Result<RemoteKeyboardCommand> read_remote_keyboard_event(const nlohmann::json& event, const std::string& sender);

// The worker queue's bound. Beyond it key presses, hotkeys and texts are refused ("remote
// keyboard worker unavailable: too many queued events"), and so are ups of keys that no queued or
// carried-out press holds; ups of held keys, resets and sender releases are always accepted, so no
// key stays held down.
inline constexpr std::size_t kRemoteKeyboardQueueCapacity = 256;

using RemoteKeyboardSender = QueueSender<RemoteKeyboardCommand>;

// Queues one command by the drop policy above.
SendOutcome send_remote_keyboard_command(const RemoteKeyboardSender& worker, RemoteKeyboardCommand command);

// Checks the event and queues it to the worker; success means queued, not injected. An empty or
// stopped worker: "remote keyboard worker unavailable: sending on a closed channel". `sender`
// names who holds the keys pressed; a device's "keyboard.event" names none.
Status handle_remote_keyboard_event(const RemoteKeyboardSender& worker, const nlohmann::json& event,
                                    const std::string& sender = {});

struct HeldKey {
  std::string key;
  std::vector<std::string> senders;  // who pressed it and has not released it
};

// One key transition with the modifiers among the held keys pressed before it.
Status send_remote_key(std::string_view key, bool down, const std::vector<HeldKey>& held);
// Types the text with a new keyboard of the text-entry facility.
Status type_remote_text(std::string_view text);
// Removes every entry of that key from the held list.
void remove_held_key(std::vector<HeldKey>& held, std::string_view key);

// The worker's state and steps, run by its thread; tests drive it directly.
class RemoteKeyboard {
 public:
  Status apply(const RemoteKeyboardCommand& command);
  const std::vector<HeldKey>& held() const { return held_; }

 private:
  Status release_from_end(const std::optional<std::string>& sender);
  std::vector<HeldKey> held_;
};

// The thread "korvanet-keyboard". stop() closes the queue: queued commands still run.
class RemoteKeyboardWorker {
 public:
  // "could not start remote keyboard worker" when its thread cannot be created.
  Status start();
  void stop() { thread_.stop(); }
  void join() { thread_.join(); }
  // Empty (every send is refused as closed) until started.
  const RemoteKeyboardSender& sender() const { return sender_; }

 private:
  RemoteKeyboardSender sender_;
  platform::WorkerThread thread_;
};

}  // namespace korvanet::input
