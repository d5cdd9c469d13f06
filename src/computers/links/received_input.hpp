// Input received from linked computers, performed on this desktop: pointer moves at once, buttons
// and wheel steps through the pointer worker, keys through the remote keyboard, media commands
// through the media worker. What each source holds down is kept, so that all of it can be
// released at once when the source goes away, loses control or is reset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace korvanet::computers {

struct HeldRemoteKey {
  std::string key;
  std::string keycode_platform;  // "macos" when the key-down named none
  std::uint64_t flags = 0;
  bool operator==(const HeldRemoteKey&) const = default;
};

// What one source holds down; keycodes 0..255 only.
struct HeldRemoteInput {
  bool left = false;
  bool right = false;
  std::unordered_map<std::uint16_t, HeldRemoteKey> keys;
  bool operator==(const HeldRemoteInput&) const = default;
};

// Where performed input goes. Each answers at once (nothing waits on an injection).
struct ComputerInputServices {
  // A normalised point of this desktop's displays, on the calling thread.
  std::function<Status(double x, double y)> position_pointer;
  // A valid "computer.button" or "computer.scroll" message, queued to the pointer worker.
  std::function<Status(nlohmann::json event)> queue_pointer_event;
  // One of the six media commands, queued to the media worker.
  std::function<Status(const std::string& command)> queue_media_command;
  // {"event": "key_down" | "key_up", "key": name} for the remote keyboard.
  std::function<Status(const nlohmann::json& keyboard_event)> keyboard;
};

// Whether an error of `apply_computer_input_event` is a full queue's refusal (pointer, media or
// keyboard worker): the message was dropped for load, not for what it said.
bool is_refused_for_load(std::string_view error);

// Source keys: a device token for what an inbound linked computer sends about itself, otherwise
// "remote:" and the computer id the input arose on.
class ComputerInput {
 public:
  explicit ComputerInput(ComputerInputServices services);

  // The only way remote input enters this desktop: performed, then recorded under `source`. A
  // key's up, and a second down of a held keycode, release the name that keycode was pressed as.
  Status apply_computer_input_event(const nlohmann::json& event, const std::string& source);
  // Performs a pointer, button, scroll or key message without recording anything.
  Status perform_computer_input(const nlohmann::json& event);
  // Key-ups of every held key, then the left and the right button-up; the source is forgotten.
  void release_held_remote_input(const std::string& source);
  // A copy of what the source holds; none when it has no entry.
  Result<std::optional<HeldRemoteInput>> held_input(const std::string& source);

 private:
  Status perform_key(const std::string& key, bool down);
  ComputerInputServices services_;
  Guarded<std::unordered_map<std::string, HeldRemoteInput>> held_{"computer held input"};
};

}  // namespace korvanet::computers
