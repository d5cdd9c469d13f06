#include "computers/links/received_input.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "computers/links/remote_input.hpp"

namespace korvanet::computers {

namespace {

bool is_remote_media_command(const std::string& command) {
  return command == "mute" || command == "next" || command == "previous" || command == "volume_up" ||
         command == "play_pause" || command == "volume_down";
}

bool is_unit_coordinate(double c) { return std::isfinite(c) && c >= 0.0 && c <= 1.0; }
bool is_scroll_delta(double d) { return std::isfinite(d) && std::fabs(d) <= 2000.0; }

const std::string* received_text_member(const nlohmann::json& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

HeldRemoteKey held_key_of(const nlohmann::json& event, const std::string& key) {
  HeldRemoteKey held;
  held.key = key;
  const std::string* platform = received_text_member(event, "keycodePlatform");
  held.keycode_platform = platform ? *platform : "macos";
  if (const auto flags = event.find("flags"); flags != event.end() && flags->is_number_integer()) {
    if (flags->is_number_unsigned()) {
      held.flags = flags->get<std::uint64_t>();
    } else if (flags->get<std::int64_t>() >= 0) {
      held.flags = static_cast<std::uint64_t>(flags->get<std::int64_t>());
    }
  }
  return held;
}

}  // namespace

bool is_refused_for_load(std::string_view error) {
  return error == "Computer pointer is busy" || error == "Computer media queue is busy" ||
         error == "remote keyboard worker unavailable: too many queued events";
}

ComputerInput::ComputerInput(ComputerInputServices services) : services_(std::move(services)) {}

Status ComputerInput::perform_computer_input(const nlohmann::json& event) {
  auto input = input_from_value(event);
  if (!input) return fail("Invalid computer input: " + input.error());
  if (const auto* pointer = std::get_if<remote_input::Pointer>(&*input)) {
    if (!is_unit_coordinate(pointer->x) || !is_unit_coordinate(pointer->y)) return fail("Invalid pointer coordinates");
    return services_.position_pointer(pointer->x, pointer->y);
  }
  if (const auto* button = std::get_if<remote_input::Button>(&*input)) {
    if (button->button != "left" && button->button != "right") return fail("Invalid button");
    return services_.queue_pointer_event(event);
  }
  if (const auto* scroll = std::get_if<remote_input::Scroll>(&*input)) {
    if (!is_scroll_delta(scroll->dx) || !is_scroll_delta(scroll->dy)) return fail("Invalid scroll delta");
    return services_.queue_pointer_event(event);
  }
  const auto& key = std::get<remote_input::Key>(*input);
  if (key.keycode > 255) return fail("Invalid computer keycode");
  return perform_key(key.key, key.down);
}

Status ComputerInput::perform_key(const std::string& key, bool down) {
  return services_.keyboard({{"event", down ? "key_down" : "key_up"}, {"key", key}});
}

Status ComputerInput::apply_computer_input_event(const nlohmann::json& event, const std::string& source) {
  const std::string* type = received_text_member(event, "type");
  if (type && *type == "computer.gesture") return fail("Native Mac gestures require a Mac destination");
  if (type && *type == "computer.media") {
    const std::string* command = received_text_member(event, "command");
    if (!command || !is_remote_media_command(*command)) return fail("Unsupported computer media command");
    return services_.queue_media_command(*command);
  }
  auto input = input_from_value(event);
  const auto* button = input ? std::get_if<remote_input::Button>(&*input) : nullptr;
  const auto* key = input ? std::get_if<remote_input::Key>(&*input) : nullptr;
  if (button == nullptr && key == nullptr) {
    if (auto performed = perform_computer_input(event); !performed) return performed;
    return held_.with([&](std::unordered_map<std::string, HeldRemoteInput>& table) { (void)table[source]; });
  }
  if (button != nullptr && button->button != "left" && button->button != "right") return fail("Invalid button");
  if (key != nullptr && key->keycode > 255) return fail("Invalid computer keycode");
  // Buttons and keys are queued (never waited on) and recorded under the one lock, so what is
  // recorded is what was pressed, whatever order the messages of one source race in.
  auto applied = held_.with([&](std::unordered_map<std::string, HeldRemoteInput>& table) -> Status {
    if (button != nullptr) {
      if (auto queued = services_.queue_pointer_event(event); !queued) return queued;
      (button->button == "left" ? table[source].left : table[source].right) = button->down;
      return {};
    }
    // The name the keycode is held down as, taken out of the table; none when it is not held.
    std::optional<std::string> pressed;
    if (const auto entry = table.find(source); entry != table.end()) {
      if (const auto found = entry->second.keys.find(key->keycode); found != entry->second.keys.end()) {
        if (!key->down || found->second.key != key->key) {
          pressed = std::move(found->second.key);
          entry->second.keys.erase(found);
        }
      }
    }
    // The up releases what the down pressed, whatever this message names.
    if (!key->down) {
      auto released = perform_key(pressed ? *pressed : key->key, false);
      if (released) (void)table[source];
      return released;
    }
    // The same keycode under another name (a character key's name follows the modifiers): the
    // earlier name is released first, so one keycode never leaves two keys down.
    if (pressed) (void)perform_key(*pressed, false);
    if (auto down = perform_key(key->key, true); !down) return down;
    table[source].keys.insert_or_assign(key->keycode, held_key_of(event, key->key));
    return {};
  });
  if (!applied) return fail(std::move(applied.error()));
  return *applied;
}

void ComputerInput::release_held_remote_input(const std::string& source) {
  std::optional<HeldRemoteInput> taken;
  auto removed = held_.with([&](std::unordered_map<std::string, HeldRemoteInput>& table) {
    if (auto it = table.find(source); it != table.end()) {
      taken = std::move(it->second);
      table.erase(it);
    }
  });
  if (!removed || !taken) return;
  // Replays go through the perform step alone: they record nothing and pass no control check.
  for (const auto& [keycode, key] : taken->keys) {
    (void)perform_computer_input({{"type", "computer.key"},
                                  {"keycode", keycode},
                                  {"key", key.key},
                                  {"keycodePlatform", key.keycode_platform},
                                  {"flags", key.flags},
                                  {"down", false}});
  }
  if (taken->left) (void)perform_computer_input({{"type", "computer.button"}, {"button", "left"}, {"down", false}});
  if (taken->right) (void)perform_computer_input({{"type", "computer.button"}, {"button", "right"}, {"down", false}});
}

Result<std::optional<HeldRemoteInput>> ComputerInput::held_input(const std::string& source) {
  return held_.with([&](std::unordered_map<std::string, HeldRemoteInput>& table) -> std::optional<HeldRemoteInput> {
    if (auto it = table.find(source); it != table.end()) return it->second;
    return std::nullopt;
  });
}

}  // namespace korvanet::computers
