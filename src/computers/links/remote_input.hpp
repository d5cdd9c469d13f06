// The remote input records linked computers send one another ("computer.pointer", "computer.button",
// "computer.scroll", "computer.key"), read from one JSON object whose "type" names the record, and
// the names this desktop gives its keys when it sends them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::computers {

namespace remote_input {
struct Pointer {
  double x = 0, y = 0;
  bool operator==(const Pointer&) const = default;
};
struct Button {
  std::string button;
  bool down = false;
  bool operator==(const Button&) const = default;
};
struct Scroll {
  double dx = 0, dy = 0;
  bool operator==(const Scroll&) const = default;
};
struct Key {
  std::string key;
  std::uint16_t keycode = 0;
  bool down = false;
  bool operator==(const Key&) const = default;
};
}  // namespace remote_input

// In the order of the tags: "computer.pointer", "computer.button", "computer.scroll", "computer.key".
using Input = std::variant<remote_input::Pointer, remote_input::Button, remote_input::Scroll, remote_input::Key>;

// The record, or the reading error's reason (the JSON reader's wording: "missing field `down`",
// "unknown variant `computer.media`, expected one of ...", "invalid type: null, expected
// internally tagged enum Input"). Members other than the record's fields are skipped.
Result<Input> input_from_value(const nlohmann::json& value);
// The variant index of a tag, compared exactly; the error names the text and the four tags.
Result<std::size_t> input_tag_visitor(std::string_view tag);

// The six messages of remote input between linked computers: the four records, "computer.media" and
// "computer.gesture".
inline constexpr std::array<std::string_view, 6> kRemoteInputMessageTypes = {
    "computer.key", "computer.media", "computer.button", "computer.scroll", "computer.pointer", "computer.gesture"};
inline bool is_remote_input_message_type(std::string_view type) {
  return std::ranges::find(kRemoteInputMessageTypes, type) != kRemoteInputMessageTypes.end();
}

// The name of a Windows virtual-key code (only its low 16 bits count), or none.
std::optional<std::string_view> key_name(std::uint32_t virtual_key);

}  // namespace korvanet::computers
