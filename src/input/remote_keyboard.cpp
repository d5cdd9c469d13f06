#include "input/remote_keyboard.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "common/diagnostics.hpp"
#include "common/queue.hpp"
#include "common/text.hpp"
#include "common/text_rules.hpp"
#include "deck/actions.hpp"
#include "deck/execution.hpp"
#include "deck/hotkey.hpp"
#include "input/input_release.hpp"
#include "platform/named_thread.hpp"
#include "platform/text_entry.hpp"
#include "platform/thread_timing.hpp"

namespace korvanet::input {

namespace {

using namespace keyboard_command;

// The code point of a text that is exactly one UTF-8 sequence.
std::optional<std::uint32_t> single_code_point(std::string_view s) {
  if (s.empty() || !is_valid_utf8(s)) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (s.size() != length) return std::nullopt;
  std::uint32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

std::size_t scalar_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_named_remote_key(const std::string& lower) {
  static constexpr std::array<std::string_view, 55> names{
      "up",
      "down",
      "left",
      "right",
      "home",
      "end",
      "pageup",
      "pagedown",
      "tab",
      "enter",
      "space",
      "backspace",
      "delete",
      "escape",
      "capslock",
      "alt",
      "ctrl",
      "meta",
      "shift",
      "primary",
      "numpad_add",
      "numpad_subtract",
      "numpad_multiply",
      "numpad_divide",
      "numpad_decimal",
      "numpad_enter",
      "numpad_equal",
      "numpad_clear",
      "system_focus",
      "system_spotlight",
      "system_dictation",
      "system_volume_up",
      "system_volume_down",
      "system_volume_mute",
      "system_media_next",
      "system_media_previous",
      "system_media_play_pause",
      "system_space_left",
      "system_space_right",
      "system_lock_screen",
      "system_brightness_up",
      "system_brightness_down",
      "system_mission_control",
      "f1",
      "f2",
      "f3",
      "f4",
      "f5",
      "f6",
      "f7",
      "f8",
      "f9",
      "f10",
      "f11",
      "f12",
  };
  if (std::find(names.begin(), names.end(), lower) != names.end()) return true;
  return lower.size() == 8 && lower.starts_with("numpad_") && lower[7] >= '0' && lower[7] <= '9';
}

Result<std::string> read_key(const nlohmann::json& event) {
  auto it = event.find("key");
  if (it == event.end() || !it->is_string()) return fail("unsupported remote keyboard key");
  auto name = character_key_name(it->get_ref<const std::string&>());
  if (!name || !validate_remote_key(*name)) return fail("unsupported remote keyboard key");
  return std::move(*name);
}

Result<std::vector<std::string>> read_modifiers(const nlohmann::json& event) {
  std::vector<std::string> modifiers;
  auto it = event.find("modifiers");
  if (it == event.end() || !it->is_array()) return modifiers;
  static constexpr std::array<std::string_view, 6> allowed{"fn", "alt", "ctrl", "meta", "shift", "primary"};
  for (const auto& m : *it) {
    if (!m.is_string()) continue;
    const auto& name = m.get_ref<const std::string&>();
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return fail("unsupported remote keyboard modifiers");
    }
    modifiers.push_back(name);
  }
  if (modifiers.size() > kMaxRemoteKeyboardModifiers) return fail("unsupported remote keyboard modifiers");
  return modifiers;
}

// A Key command runs as the deck's hotkey action would.
Status press_hotkey(const Key& key) {
  if (key.key.size() >= 7 && key.key.starts_with("system_")) {
    return fail("system key is unavailable on this platform: " + key.key);
  }
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& m : key.modifiers) keys.push_back(m);
  keys.push_back(key.key);
  return deck::execute_hotkey_action({{"type", "hotkey"}, {"keys", std::move(keys)}});
}

const char* modifier_key_name(KeyboardModifier m) {
  switch (m) {
    case KeyboardModifier::ctrl:
      return "ctrl";
    case KeyboardModifier::alt:
      return "alt";
    case KeyboardModifier::shift:
      return "shift";
    case KeyboardModifier::meta:
      return "meta";
  }
  return "ctrl";
}

void remote_keyboard_worker_main(QueueReceiver<RemoteKeyboardCommand> receiver) {
  platform::use_fine_timer_resolution();
  (void)platform::raise_thread_priority();
  RemoteKeyboard keyboard;
  while (auto command = receiver.recv()) {
    if (auto done = keyboard.apply(*command); !done) log_line("[sablecrest] remote keyboard failed: " + done.error());
  }
}

// The keys each queue's worker will hold once what was queued has run, as its senders see it:
// the worker's own list, kept on the producers' side so that a key-up can be told apart from an
// up of a key no one pressed. Queues that are gone are pruned as new ones appear.
struct QueuedHeldKeys {
  std::mutex mutex;
  std::map<std::weak_ptr<const void>, std::vector<HeldKey>, std::owner_less<>> by_queue;
};

QueuedHeldKeys& queued_held_keys() {
  static QueuedHeldKeys tally;
  return tally;
}

std::vector<HeldKey>& held_keys_of(QueuedHeldKeys& tally, const RemoteKeyboardSender& worker) {
  auto identity = worker.identity();
  auto it = tally.by_queue.find(identity);
  if (it != tally.by_queue.end()) return it->second;
  std::erase_if(tally.by_queue, [](const auto& entry) { return entry.first.expired(); });
  return tally.by_queue[std::move(identity)];
}

// What the worker will do to its held list with the command, done to the tally.
void note_queued(std::vector<HeldKey>& held, const RemoteKeyboardCommand& item) {
  if (const auto* state = std::get_if<KeyState>(&item.command)) {
    auto it = std::find_if(held.begin(), held.end(), [&](const HeldKey& h) { return h.key == state->key; });
    if (!state->down) {
      remove_held_key(held, state->key);
    } else if (it == held.end()) {
      if (!state->repeat) held.push_back({state->key, {item.sender}});
    } else if (std::find(it->senders.begin(), it->senders.end(), item.sender) == it->senders.end()) {
      it->senders.push_back(item.sender);
    }
  } else if (std::holds_alternative<Reset>(item.command)) {
    held.clear();
  } else if (std::holds_alternative<ReleaseSender>(item.command)) {
    std::erase_if(held, [&](HeldKey& h) { return std::erase(h.senders, item.sender) > 0 && h.senders.empty(); });
  }
}

// Ups of keys held, resets and sender releases take keys back up: a full queue still takes them.
// An up of a key not held releases nothing, and is dropped like a press.
bool must_not_drop(const std::vector<HeldKey>& held, const RemoteKeyboardCommand& item) {
  if (const auto* state = std::get_if<KeyState>(&item.command)) {
    return !state->down && std::any_of(held.begin(), held.end(), [&](const HeldKey& h) { return h.key == state->key; });
  }
  return std::holds_alternative<Reset>(item.command) || std::holds_alternative<ReleaseSender>(item.command);
}

}  // namespace

std::optional<std::string> character_key_name(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (key == "\n" || key == "\r" || key == "\r\n") return "enter";
  if (key == " ") return "space";
  return std::string(key);
}

bool validate_remote_key(std::string_view name) {
  if (auto cp = single_code_point(name)) return *cp >= 32 && !(*cp >= 127 && *cp <= 159);
  if (name.size() <= 1) return false;
  return is_named_remote_key(ascii_lower(name));
}

std::optional<KeyboardModifier> parse_keyboard_modifiers(std::string_view name) {
  const std::string n = ascii_lower(trim_white_space(name));
  if (n == "ctrl" || n == "control" || n == "primary") return KeyboardModifier::ctrl;
  if (n == "alt" || n == "option") return KeyboardModifier::alt;
  if (n == "shift") return KeyboardModifier::shift;
  if (n == "meta" || n == "cmd" || n == "win" || n == "super" || n == "command") return KeyboardModifier::meta;
  return std::nullopt;
}

Result<RemoteKeyboardCommand> read_remote_keyboard_event(const nlohmann::json& event, const std::string& sender) {
  const std::string* kind = nullptr;
  if (event.is_object()) {
    if (auto it = event.find("event"); it != event.end() && it->is_string()) kind = &it->get_ref<const std::string&>();
  }
  if (kind == nullptr) return fail("unsupported remote keyboard event");
  if (*kind == "key") {
    auto key = read_key(event);
    if (!key) return fail(std::move(key.error()));
    auto modifiers = read_modifiers(event);
    if (!modifiers) return fail(std::move(modifiers.error()));
    return RemoteKeyboardCommand{Key{std::move(*key), std::move(*modifiers)}, sender};
  }
  if (*kind == "text") {
    auto it = event.find("text");
    if (it == event.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
        scalar_count(it->get_ref<const std::string&>()) > kMaxRemoteKeyboardText) {
      return fail("keyboard text is empty or too long");
    }
    return RemoteKeyboardCommand{Text{it->get<std::string>()}, sender};
  }
  if (*kind == "reset") return RemoteKeyboardCommand{Reset{}, sender};
  if (*kind == "key_down" || *kind == "key_up") {
    auto key = read_key(event);
    if (!key) return fail(std::move(key.error()));
    const bool down = *kind == "key_down";
    bool repeat = false;
    if (auto it = event.find("repeat"); down && it != event.end() && it->is_boolean()) repeat = it->get<bool>();
    return RemoteKeyboardCommand{KeyState{std::move(*key), down, repeat}, sender};
  }
  return fail("unsupported remote keyboard event");
}

SendOutcome send_remote_keyboard_command(const RemoteKeyboardSender& worker, RemoteKeyboardCommand command) {
  if (!worker) return SendOutcome::closed;
  // Held across the send, so the tally changes in the order the queue takes the commands.
  auto& tally = queued_held_keys();
  std::lock_guard lock(tally.mutex);
  auto& held = held_keys_of(tally, worker);
  RemoteKeyboardCommand noted = command;
  const SendOutcome outcome =
      must_not_drop(held, command) ? worker.send_past_bound(std::move(command)) : worker.try_send(std::move(command));
  if (outcome == SendOutcome::sent) note_queued(held, noted);
  return outcome;
}

Status handle_remote_keyboard_event(const RemoteKeyboardSender& worker, const nlohmann::json& event,
                                    const std::string& sender) {
  auto command = read_remote_keyboard_event(event, sender);
  if (!command) return fail(std::move(command.error()));
  switch (send_remote_keyboard_command(worker, std::move(*command))) {
    case SendOutcome::sent:
      return {};
    case SendOutcome::full:
      return fail("remote keyboard worker unavailable: too many queued events");
    case SendOutcome::closed:
      break;
  }
  return fail("remote keyboard worker unavailable: sending on a closed channel");
}

void release_remote_keys_of_device(const RemoteKeyboardSender& worker, const std::string& token) {
  // Without a worker nothing was ever pressed.
  (void)send_remote_keyboard_command(worker, RemoteKeyboardCommand{ReleaseSender{}, token});
}

Status RemoteKeyboardWorker::start() {
  auto [sender, receiver] = make_queue<RemoteKeyboardCommand>(kRemoteKeyboardQueueCapacity);
  auto started = thread_.start(
      "korvanet-keyboard",
      [receiver = std::move(receiver)]() mutable { remote_keyboard_worker_main(std::move(receiver)); },
      [sender] { sender.close(); });
  if (!started) return fail("could not start remote keyboard worker");
  sender_ = std::move(sender);
  return {};
}

Status send_remote_key(std::string_view key, bool down, const std::vector<HeldKey>& held) {
  std::vector<deck::KeyEvent> events;
  if (!parse_keyboard_modifiers(key)) {
    for (auto modifier :
         {KeyboardModifier::ctrl, KeyboardModifier::alt, KeyboardModifier::shift, KeyboardModifier::meta}) {
      const bool is_held = std::any_of(held.begin(), held.end(),
                                       [&](const HeldKey& h) { return parse_keyboard_modifiers(h.key) == modifier; });
      if (!is_held) continue;
      auto press = deck::windows_key_for_name(modifier_key_name(modifier), true);
      if (!press) return fail(std::move(press.error()));
      events.push_back(*press);
    }
  }
  auto own = deck::windows_key_for_name(key, down);
  if (!own) return fail(std::move(own.error()));
  events.push_back(*own);
  return deck::send_key_inputs(events);
}

Status type_remote_text(std::string_view text) {
  auto keyboard = platform::create_text_keyboard();
  if (!keyboard) return fail("keyboard initialization failed: " + keyboard.error());
  if (auto typed = (*keyboard)->type_text(text); !typed) return fail("text input failed: " + typed.error());
  return {};
}

void remove_held_key(std::vector<HeldKey>& held, std::string_view key) {
  std::erase_if(held, [&](const HeldKey& h) { return h.key == key; });
}

Status RemoteKeyboard::apply(const RemoteKeyboardCommand& item) {
  return std::visit(
      [&](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Key>) {
          return press_hotkey(c);
        } else if constexpr (std::is_same_v<T, Text>) {
          return type_remote_text(c.text);
        } else if constexpr (std::is_same_v<T, KeyState>) {
          auto it = std::find_if(held_.begin(), held_.end(), [&](const HeldKey& h) { return h.key == c.key; });
          if (c.down && c.repeat && it == held_.end()) return {};
          if (c.down) {
            if (it == held_.end()) {
              held_.push_back({c.key, {item.sender}});
            } else if (std::find(it->senders.begin(), it->senders.end(), item.sender) == it->senders.end()) {
              it->senders.push_back(item.sender);
            }
          } else {
            remove_held_key(held_, c.key);
          }
          return send_remote_key(c.key, c.down, held_);
        } else if constexpr (std::is_same_v<T, Reset>) {
          return release_from_end(std::nullopt);
        } else {
          return release_from_end(item.sender);
        }
      },
      item.command);
}

// Releases from the end of the list every key (or every key only `sender` still holds), each with
// the keys still held; every release is tried, the last failure is the result.
Status RemoteKeyboard::release_from_end(const std::optional<std::string>& sender) {
  Status result;
  for (std::size_t i = held_.size(); i-- > 0;) {
    if (sender) {
      auto& senders = held_[i].senders;
      if (std::erase(senders, *sender) == 0 || !senders.empty()) continue;
    }
    const std::string key = std::move(held_[i].key);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto released = send_remote_key(key, false, held_); !released) result = std::move(released);
  }
  return result;
}

}  // namespace korvanet::input
