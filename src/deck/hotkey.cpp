#include "deck/hotkey.hpp"

#include <array>
#include <optional>

#include "common/text.hpp"
#include "common/text_rules.hpp"
#include "platform/keyboard.hpp"

namespace korvanet::deck {

namespace {

constexpr std::size_t kMaxKeys = 8;
constexpr std::size_t kMaxKeyBytes = 32;

std::optional<std::string_view> canonical_modifier(std::string_view name) {
  if (name == "primary") return "primary";
  if (name == "ctrl" || name == "control") return "ctrl";
  if (name == "alt" || name == "option") return "alt";
  if (name == "shift") return "shift";
  if (name == "meta" || name == "cmd" || name == "win" || name == "super" || name == "command") return "meta";
  return std::nullopt;
}

// 1 to 12 for "f1" to "f12"; 0 for anything else.
int function_key_number(std::string_view name) {
  if (name.size() < 2 || name.size() > 3 || name[0] != 'f' || name[1] == '0') return 0;
  int number = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number <= 12 ? number : 0;
}

std::optional<std::string> canonical_named_key(const std::string& name) {
  if (name == "escape" || name == "esc") return "escape";
  if (name == "enter" || name == "return") return "enter";
  if (name == "up" || name == "arrowup") return "up";
  if (name == "down" || name == "arrowdown") return "down";
  if (name == "left" || name == "arrowleft") return "left";
  if (name == "right" || name == "arrowright") return "right";
  static constexpr std::array same{
      "tab",           "space",          "backspace",    "delete",          "insert",
      "ins",           "home",           "end",          "pageup",          "pagedown",
      "prtscn",        "printscreen",    "numpad_add",   "numpad_subtract", "numpad_multiply",
      "numpad_divide", "numpad_decimal", "numpad_enter", "numpad_equal",    "numpad_clear"};
  for (const char* s : same) {
    if (name == s) return name;
  }
  if (function_key_number(name) != 0) return name;
  if (name.size() == 8 && name.starts_with("numpad_") && name[7] >= '0' && name[7] <= '9') return name;
  return std::nullopt;
}

// The key of a one-character element and whether it adds shift.
std::optional<std::pair<std::string, bool>> single_character_key(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return std::pair{std::string(1, c), false};
  if (c >= 'A' && c <= 'Z') return std::pair{std::string(1, static_cast<char>(c + 32)), true};
  if (std::string_view("-=[]\\;',./`").find(c) != std::string_view::npos) return std::pair{std::string(1, c), false};
  static constexpr std::string_view shifted = "!@#$%^&*()_+{}|:\"<>?~";
  static constexpr std::string_view base = "1234567890-=[]\\;',./`";
  if (const auto at = shifted.find(c); at != std::string_view::npos) return std::pair{std::string(1, base[at]), true};
  return std::nullopt;
}

void add_modifier(Chord& modifiers, std::string_view modifier) {
  if (std::find(modifiers.begin(), modifiers.end(), modifier) == modifiers.end()) modifiers.emplace_back(modifier);
}

}  // namespace

Result<Chord> parse_hotkey(const nlohmann::json& action) {
  const nlohmann::json* keys = nullptr;
  if (action.is_object()) {
    if (auto it = action.find("keys"); it != action.end()) keys = &*it;
  }
  if (keys == nullptr || !keys->is_array() || keys->empty() || keys->size() > kMaxKeys) {
    return fail("hotkey must contain between 1 and 8 keys");
  }
  Chord modifiers;
  std::optional<std::string> key;
  for (const auto& element : *keys) {
    if (!element.is_string()) return fail("hotkey contains an invalid key");
    const std::string_view trimmed = trim_white_space(element.get_ref<const std::string&>());
    if (trimmed.empty() || trimmed.size() > kMaxKeyBytes) return fail("hotkey contains an invalid key");
    const std::string lower = ascii_lower(trimmed);
    if (lower == "fn") return fail("Fn shortcuts are available only on macOS");
    if (auto modifier = canonical_modifier(lower)) {
      add_modifier(modifiers, *modifier);
      continue;
    }
    if (key) return fail("a hotkey can contain only one non-modifier key");
    if (trimmed.size() == 1) {
      if (auto single = single_character_key(trimmed[0])) {
        if (single->second) add_modifier(modifiers, "shift");
        key = single->first;
      }
    } else {
      key = canonical_named_key(lower);
    }
    if (!key) return fail("unsupported hotkey key: " + std::string(trimmed));
  }
  if (!key) return fail("hotkey has no non-modifier key");
  modifiers.push_back(std::move(*key));
  return modifiers;
}

Result<KeyEvent> windows_key_for_name(std::string_view name, bool down) {
  const std::string n = ascii_lower(trim_white_space(name));
  const auto key = [&](std::uint16_t vk, bool extended) { return KeyEvent{vk, extended, down}; };
  if (n.size() == 1) {
    const char c = n[0];
    if (c >= '0' && c <= '9') return key(static_cast<std::uint16_t>(c), false);
    if (c >= 'a' && c <= 'z') return key(static_cast<std::uint16_t>(c - 32), false);
    static constexpr std::string_view punctuation = "',-./;=[\\]`";
    static constexpr std::array<std::uint16_t, 11> codes{0xDE, 0xBC, 0xBD, 0xBE, 0xBF, 0xBA,
                                                         0xBB, 0xDB, 0xDC, 0xDD, 0xC0};
    if (const auto at = punctuation.find(c); at != std::string_view::npos) return key(codes[at], false);
  }
  struct Named {
    std::string_view name;
    std::uint16_t vk;
    bool extended;
  };
  static constexpr std::array<Named, 45> table{{
      {"primary", 0x11, false},
      {"ctrl", 0x11, false},
      {"control", 0x11, false},
      {"alt", 0x12, false},
      {"option", 0x12, false},
      {"shift", 0x10, false},
      {"meta", 0x5B, true},
      {"cmd", 0x5B, true},
      {"win", 0x5B, true},
      {"super", 0x5B, true},
      {"command", 0x5B, true},
      {"enter", 0x0D, false},
      {"return", 0x0D, false},
      {"numpad_enter", 0x0D, true},
      {"tab", 0x09, false},
      {"space", 0x20, false},
      {"backspace", 0x08, false},
      {"esc", 0x1B, false},
      {"escape", 0x1B, false},
      {"capslock", 0x14, false},
      {"up", 0x26, true},
      {"down", 0x28, true},
      {"left", 0x25, true},
      {"right", 0x27, true},
      {"home", 0x24, true},
      {"end", 0x23, true},
      {"pageup", 0x21, true},
      {"pagedown", 0x22, true},
      {"ins", 0x2D, true},
      {"insert", 0x2D, true},
      {"delete", 0x2E, true},
      {"prtscn", 0x2C, true},
      {"printscreen", 0x2C, true},
      {"snapshot", 0x2C, true},
      {"numpad_multiply", 0x6A, false},
      {"numpad_add", 0x6B, false},
      {"numpad_subtract", 0x6D, false},
      {"numpad_decimal", 0x6E, false},
      {"numpad_divide", 0x6F, true},
      {"numpad_equal", 0xBB, false},
      {"numpad_clear", 0x90, true},
      {"arrowup", 0x26, true},
      {"arrowdown", 0x28, true},
      {"arrowleft", 0x25, true},
      {"arrowright", 0x27, true},
  }};
  for (const auto& entry : table) {
    if (entry.name == n) return key(entry.vk, entry.extended);
  }
  if (const int f = function_key_number(n); f != 0) return key(static_cast<std::uint16_t>(0x70 + f - 1), false);
  if (n.size() == 8 && n.starts_with("numpad_") && n[7] >= '0' && n[7] <= '9') {
    return key(static_cast<std::uint16_t>(0x60 + (n[7] - '0')), false);
  }
  return fail("unsupported Windows key: " + std::string(name));
}

Result<std::vector<KeyEvent>> chord_key_events(const Chord& chord) {
  std::vector<KeyEvent> presses;
  for (const auto& name : chord) {
    auto press = windows_key_for_name(name, true);
    if (!press) return fail(std::move(press.error()));
    const bool repeated = std::any_of(presses.begin(), presses.end(),
                                      [&](const KeyEvent& e) { return e.virtual_key == press->virtual_key; });
    if (!repeated) presses.push_back(*press);
  }
  std::vector<KeyEvent> events = presses;
  for (auto it = presses.rbegin(); it != presses.rend(); ++it) events.push_back({it->virtual_key, it->extended, false});
  return events;
}

Status send_key_inputs(std::span<const KeyEvent> events) {
  std::vector<platform::KeyInputRecord> records;
  records.reserve(events.size());
  for (const auto& e : events) records.push_back({e.virtual_key, e.extended, !e.down});
  const std::size_t accepted = platform::inject_key_events(records);
  if (accepted != records.size()) {
    return fail("Windows SendInput accepted " + std::to_string(accepted) + " of " + std::to_string(records.size()) +
                " keyboard events");
  }
  return {};
}

}  // namespace korvanet::deck
