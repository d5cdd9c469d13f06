#include "computers/received_input.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "computers/remote_input.hpp"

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
  return services_.keyboard({{"event", key.down ? "key_down" : "key_up"}, {"key", key.key}});
}

Status ComputerInput::apply_computer_input_event(const nlohmann::json& event, const std::string& source) {
  const std::string* type = received_text_member(event, "type");
  if (type && *type == "computer.gesture") return fail("Native Mac gestures require a Mac destination");
  if (type && *type == "computer.media") {
    const std::string* command = received_text_member(event, "command");
    if (!command || !is_remote_media_command(*command)) return fail("Unsupported computer media command");
    return services_.queue_media_command(*command);
  }
  if (auto performed = perform_computer_input(event); !performed) return performed;
  return held_.with([&](std::unordered_map<std::string, HeldRemoteInput>& table) {
    auto& held = table[source];
    if (*type == "computer.button") {
      const auto down = event.find("down");
      const bool pressed = down != event.end() && down->is_boolean() && down->get<bool>();
      (event.at("button") == "left" ? held.left : held.right) = pressed;
    } else if (*type == "computer.key") {
      const auto keycode = static_cast<std::uint16_t>(event.at("keycode").get<std::uint64_t>());
      if (event.at("down").get<bool>()) {
        held.keys.insert_or_assign(keycode, held_key_of(event, event.at("key").get<std::string>()));
      } else {
        held.keys.erase(keycode);
      }
    }
  });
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
