#include "computers/links/remote_input.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "common/json/reader.hpp"

namespace korvanet::computers {

// Named, then anonymous inside: file-local, and apart from the other files of a unity source.
namespace remote_input_reading {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 4> kInputTags = {"computer.pointer", "computer.button", "computer.scroll",
                                                        "computer.key"};

std::unexpected<std::string> invalid_input_type(const json& got, std::string_view expected) {
  return fail("invalid type: " + strict_json::describe(got) + ", expected " + std::string(expected));
}

Status read_input_f64(const json& value, double& out) {
  if (!value.is_number()) return invalid_input_type(value, "f64");
  out = value.get<double>();
  return {};
}

Status read_input_bool(const json& value, bool& out) {
  if (!value.is_boolean()) return invalid_input_type(value, "a boolean");
  out = value.get<bool>();
  return {};
}

Status read_input_text(const json& value, std::string& out) {
  if (!value.is_string()) return invalid_input_type(value, "a string");
  out = value.get_ref<const std::string&>();
  return {};
}

// A JSON integer 0..65535: a number with a fraction or exponent (65.0 too) is a wrong type, a
// negative or larger integer a wrong value.
Status read_input_u16(const json& value, std::uint16_t& out) {
  if (!value.is_number_integer()) return invalid_input_type(value, "u16");
  const bool in_range =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max()
          : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= std::numeric_limits<std::uint16_t>::max();
  if (!in_range) return fail("invalid value: " + strict_json::describe(value) + ", expected u16");
  out = static_cast<std::uint16_t>(value.get<std::uint64_t>());
  return {};
}

// Each variant's fields in declared order (all required) and how one of them is read.
template <class T>
struct InputForm;

template <>
struct InputForm<remote_input::Pointer> {
  static constexpr std::array<std::string_view, 2> kFields = {"x", "y"};
  static Status field(const json& value, remote_input::Pointer& out, std::size_t index) {
    return read_input_f64(value, index == 0 ? out.x : out.y);
  }
};

template <>
struct InputForm<remote_input::Button> {
  static constexpr std::array<std::string_view, 2> kFields = {"button", "down"};
  static Status field(const json& value, remote_input::Button& out, std::size_t index) {
    return index == 0 ? read_input_text(value, out.button) : read_input_bool(value, out.down);
  }
};

template <>
struct InputForm<remote_input::Scroll> {
  static constexpr std::array<std::string_view, 2> kFields = {"dx", "dy"};
  static Status field(const json& value, remote_input::Scroll& out, std::size_t index) {
    return read_input_f64(value, index == 0 ? out.dx : out.dy);
  }
};

template <>
struct InputForm<remote_input::Key> {
  static constexpr std::array<std::string_view, 3> kFields = {"key", "keycode", "down"};
  static Status field(const json& value, remote_input::Key& out, std::size_t index) {
    switch (index) {
      case 0:
        return read_input_text(value, out.key);
      case 1:
        return read_input_u16(value, out.keycode);
      default:
        return read_input_bool(value, out.down);
    }
  }
};

// The fields of one variant from the members of `object`, in the object's order; other members
// ("type" and the envelope among them) are skipped. Absent fields are named in declared order.
template <class T>
Result<Input> read_input_variant(const json& object) {
  using Form = InputForm<T>;
  T out;
  std::array<bool, Form::kFields.size()> seen{};
  for (auto it = object.cbegin(); it != object.cend(); ++it) {
    std::size_t index = 0;
    while (index < Form::kFields.size() && Form::kFields[index] != it.key()) ++index;
    if (index == Form::kFields.size()) continue;
    seen[index] = true;
    if (auto read = Form::field(*it, out, index); !read) return fail(std::move(read.error()));
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) continue;
    // Appended piece by piece: g++ 12 misreads the concatenation of a constant name as an overread.
    std::string message = "missing field `";
    message.append(Form::kFields[i]).push_back('`');
    return fail(std::move(message));
  }
  return Input(std::move(out));
}

}  // namespace
}  // namespace remote_input_reading

Result<std::size_t> input_tag_visitor(std::string_view tag) {
  const auto& tags = remote_input_reading::kInputTags;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == tag) return i;
  }
  std::string text = "unknown variant `" + std::string(tag) + "`, expected one of ";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) text += ", ";
    text += "`" + std::string(tags[i]) + "`";
  }
  return fail(std::move(text));
}

Result<Input> input_from_value(const nlohmann::json& value) {
  namespace reading = remote_input_reading;
  if (!value.is_object()) return reading::invalid_input_type(value, "internally tagged enum Input");
  const auto type = value.find("type");
  if (type == value.end()) return fail("missing field `type`");
  if (!type->is_string()) return reading::invalid_input_type(*type, "variant identifier");
  const auto index = input_tag_visitor(type->get_ref<const std::string&>());
  if (!index) return fail(index.error());
  switch (*index) {
    case 0:
      return reading::read_input_variant<remote_input::Pointer>(value);
    case 1:
      return reading::read_input_variant<remote_input::Button>(value);
    case 2:
      return reading::read_input_variant<remote_input::Scroll>(value);
    default:
      return reading::read_input_variant<remote_input::Key>(value);
  }
}

std::optional<std::string_view> key_name(std::uint32_t virtual_key) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kDigits = "0123456789";
  static constexpr std::array<std::string_view, 10> kNumpad = {"numpad_0", "numpad_1", "numpad_2", "numpad_3",
                                                               "numpad_4", "numpad_5", "numpad_6", "numpad_7",
                                                               "numpad_8", "numpad_9"};
  static constexpr std::array<std::string_view, 12> kFunction = {"f1", "f2", "f3", "f4",  "f5",  "f6",
                                                                 "f7", "f8", "f9", "f10", "f11", "f12"};
  const std::uint32_t code = virtual_key & 0xFFFFu;
  if (code >= 48 && code <= 57) return kDigits.substr(code - 48, 1);
  if (code >= 65 && code <= 90) return kLetters.substr(code - 65, 1);
  if (code >= 96 && code <= 105) return kNumpad[code - 96];
  if (code >= 112 && code <= 123) return kFunction[code - 112];
  switch (code) {
    case 8:
      return "backspace";
    case 9:
      return "tab";
    case 13:
      return "enter";
    case 16:
    case 160:
    case 161:
      return "shift";
    case 17:
    case 162:
    case 163:
      return "ctrl";
    case 18:
    case 164:
    case 165:
      return "alt";
    case 20:
      return "capslock";
    case 27:
      return "escape";
    case 32:
      return "space";
    case 33:
      return "pageup";
    case 34:
      return "pagedown";
    case 35:
      return "end";
    case 36:
      return "home";
    case 37:
      return "left";
    case 38:
      return "up";
    case 39:
      return "right";
    case 40:
      return "down";
    case 45:
      return "insert";
    case 46:
      return "delete";
    case 91:
    case 92:
      return "meta";
    case 106:
      return "numpad_multiply";
    case 107:
      return "numpad_add";
    case 109:
      return "numpad_subtract";
    case 110:
      return "numpad_decimal";
    case 111:
      return "numpad_divide";
    case 186:
      return ";";
    case 187:
      return "=";
    case 188:
      return ",";
    case 189:
      return "-";
    case 190:
      return ".";
    case 191:
      return "/";
    case 192:
      return "`";
    case 219:
      return "[";
    case 220:
      return "\\";
    case 221:
      return "]";
    case 222:
      return "'";
    default:
      return std::nullopt;
  }
}

}  // namespace korvanet::computers
