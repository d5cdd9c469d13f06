// The remote keyboard: event checks, key records and typed text in the journal, held keys.
#include "input/remote_keyboard.hpp"

#include <gtest/gtest.h>

#include "controller/controller_support.hpp"
#include "input/input_release.hpp"

namespace korvanet::input {
namespace {

using testing::JournalMark;
using testing::key_texts;
using Keys = std::vector<std::string>;

nlohmann::json event(const std::string& kind, nlohmann::json members = nlohmann::json::object()) {
  members["type"] = "keyboard.event";
  members["event"] = kind;
  return members;
}

TEST(RemoteKeyboardEvent, RefusesWhatItCannotCarryOut) {
  const std::string ascii64 = std::string(64, 'x');
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "\xC3\xA9";  // 64 characters, 128 bytes
  struct Case {
    nlohmann::json event;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"type", "keyboard.event"}}, "unsupported remote keyboard event"},
      {event("Key", {{"key", "a"}}), "unsupported remote keyboard event"},
      {event("key"), "unsupported remote keyboard key"},
      {event("key", {{"key", ""}}), "unsupported remote keyboard key"},
      {event("key", {{"key", "\x07"}}), "unsupported remote keyboard key"},
      {event("key", {{"key", "\xC2\x85"}}), "unsupported remote keyboard key"},
      {event("key", {{"key", "ab"}}), "unsupported remote keyboard key"},
      {event("key", {{"key", 5}}), "unsupported remote keyboard key"},
      {event("key", {{"key", "a"}, {"modifiers", {"ctrl", "alt", "shift", "meta", "fn", "primary", "ctrl"}}}),
       "unsupported remote keyboard modifiers"},
      {event("key", {{"key", "a"}, {"modifiers", {"Ctrl"}}}), "unsupported remote keyboard modifiers"},
      {event("key", {{"key", "a"}, {"modifiers", {"control"}}}), "unsupported remote keyboard modifiers"},
      {event("key", {{"key", "a"}, {"modifiers", {1, "ctrl", nullptr}}}), ""},
      {event("key", {{"key", "a"}, {"modifiers", "ctrl"}}), ""},
      {event("key", {{"key", "PageUp"}}), ""},
      {event("key", {{"key", "\xC3\xA9"}}), ""},
      {event("key", {{"key", "\r\n"}}), ""},
      {event("key", {{"key", "system_volume_up"}}), ""},
      {event("key_down", {{"key", "numpad_7"}, {"repeat", "yes"}}), ""},
      {event("key_up", {{"key", "f13"}}), "unsupported remote keyboard key"},
      {event("text", {{"text", ""}}), "keyboard text is empty or too long"},
      {event("text", {{"text", ascii64 + "x"}}), "keyboard text is empty or too long"},
      {event("text", {{"text", 3}}), "keyboard text is empty or too long"},
      {event("text", {{"text", sixty_four}}), ""},
      {event("text", {{"text", ascii64}}), ""},
      {event("reset"), ""},
  };
  for (const auto& c : cases) {
    auto read = read_remote_keyboard_event(c.event, "phone");
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.event.dump() << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.event.dump();
      EXPECT_EQ(read.error(), c.error) << c.event.dump();
    }
  }
  auto enter = read_remote_keyboard_event(event("key", {{"key", "\n"}}), "phone");
  EXPECT_EQ(std::get<keyboard_command::Key>(enter->command).key, "enter");
  auto repeat = read_remote_keyboard_event(event("key_up", {{"key", "a"}, {"repeat", true}}), "phone");
  EXPECT_FALSE(std::get<keyboard_command::KeyState>(repeat->command).repeat);
}

// Runs events through the worker's steps on this thread; the key records they caused.
struct KeyboardRun {
  RemoteKeyboard keyboard;
  Status last;
  Keys apply_all(const std::vector<std::pair<nlohmann::json, std::string>>& events) {
    const JournalMark mark;
    for (const auto& [e, sender] : events) {
      auto command = read_remote_keyboard_event(e, sender);
      if (!command) throw std::runtime_error(command.error());
      last = keyboard.apply(*command);
    }
    return key_texts(mark.lines("key_input"));
  }
  Keys apply(const nlohmann::json& e, const std::string& sender = "phone") { return apply_all({{e, sender}}); }
  Keys held() const {
    Keys out;
    for (const auto& h : keyboard.held()) out.push_back(h.key);
    return out;
  }
};

TEST(RemoteKeyboard, KeyEventsPressChordsThroughTheHotkeyPath) {
  struct Case {
    nlohmann::json event;
    Keys records;
    std::string error;
  };
  const std::vector<Case> cases = {
      {event("key", {{"key", "a"}, {"modifiers", {"ctrl", "shift"}}}),
       {"0x11 down", "0x10 down", "0x41 down", "0x41 up", "0x10 up", "0x11 up"},
       ""},
      {event("key", {{"key", "\n"}}), {"0x0D down", "0x0D up"}, ""},
      {event("key", {{"key", " "}}), {"0x20 down", "0x20 up"}, ""},
      {event("key", {{"key", "A"}}), {"0x10 down", "0x41 down", "0x41 up", "0x10 up"}, ""},
      {event("key", {{"key", "capslock"}}), {}, "unsupported hotkey key: capslock"},
      {event("key", {{"key", "a"}, {"modifiers", {"fn"}}}), {}, "Fn shortcuts are available only on macOS"},
      {event("key", {{"key", "system_volume_up"}}), {}, "system key is unavailable on this platform: system_volume_up"},
  };
  for (const auto& c : cases) {
    KeyboardRun run;
    EXPECT_EQ(run.apply(c.event), c.records) << c.event.dump();
    if (c.error.empty()) {
      EXPECT_TRUE(run.last) << c.event.dump() << ": " << run.last.error();
    } else {
      ASSERT_FALSE(run.last) << c.event.dump();
      EXPECT_EQ(run.last.error(), c.error);
    }
  }
}

TEST(RemoteKeyboard, HeldKeysCarryTheirModifiers) {
  KeyboardRun run;
  EXPECT_EQ(run.apply(event("key_down", {{"key", "shift"}})), Keys{"0x10 down"});
  EXPECT_EQ(run.apply(event("key_down", {{"key", "a"}})), (Keys{"0x10 down", "0x41 down"}));
  EXPECT_EQ(run.apply(event("key_down", {{"key", "a"}, {"repeat", true}})), (Keys{"0x10 down", "0x41 down"}));
  EXPECT_EQ(run.apply(event("key_up", {{"key", "a"}})), (Keys{"0x10 down", "0x41 up"}));
  EXPECT_EQ(run.apply(event("key_down", {{"key", "a"}, {"repeat", true}})), Keys{});  // not held: ignored
  EXPECT_EQ(run.apply(event("key_up", {{"key", "shift"}})), Keys{"0x10 up"});
  EXPECT_TRUE(run.held().empty());

  EXPECT_EQ(run.apply(event("key_down", {{"key", "capslock"}})), Keys{"0x14 down"});
  EXPECT_EQ(run.apply(event("key_down", {{"key", "system_volume_up"}})), Keys{});
  EXPECT_EQ(run.last.error(), "unsupported Windows key: system_volume_up");
}

TEST(RemoteKeyboard, ResetReleasesEverythingInReverseOrder) {
  KeyboardRun run;
  run.apply_all({{event("key_down", {{"key", "shift"}}), "phone"}, {event("key_down", {{"key", "a"}}), "tablet"}});
  EXPECT_EQ(run.held(), (Keys{"shift", "a"}));
  EXPECT_EQ(run.apply(event("reset")), (Keys{"0x10 down", "0x41 up", "0x10 up"}));
  EXPECT_TRUE(run.held().empty());
  EXPECT_TRUE(run.last);
}

TEST(RemoteKeyboard, ASenderThatLeavesReleasesOnlyItsOwnKeys) {
  KeyboardRun run;
  run.apply_all({{event("key_down", {{"key", "ctrl"}}), "phone"},
                 {event("key_down", {{"key", "b"}}), "tablet"},
                 {event("key_down", {{"key", "c"}}), "phone"},
                 {event("key_down", {{"key", "b"}}), "phone"}});
  // "b" is held by both: it stays down for the tablet.
  const JournalMark mark;
  ASSERT_TRUE(run.keyboard.apply({keyboard_command::ReleaseSender{}, "phone"}));
  EXPECT_EQ(key_texts(mark.lines("key_input")), (Keys{"0x11 down", "0x43 up", "0x11 up"}));
  EXPECT_EQ(run.held(), Keys{"b"});
  ASSERT_TRUE(run.keyboard.apply({keyboard_command::ReleaseSender{}, "phone"}));
  EXPECT_EQ(run.held(), Keys{"b"});
  ASSERT_TRUE(run.keyboard.apply({keyboard_command::ReleaseSender{}, "tablet"}));
  EXPECT_TRUE(run.held().empty());
}

TEST(RemoteKeyboard, TextIsTypedCharacterByCharacter) {
  const JournalMark mark;
  ASSERT_TRUE(type_remote_text("h\xC3\xA9!"));
  const auto typed = mark.lines("text_input");
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0]["character"], "h");
  EXPECT_EQ(typed[1]["character"], "\xC3\xA9");
  EXPECT_EQ(typed[2]["character"], "!");
}

TEST(RemoteKeyboardWorker, QueuedEventsAreCarriedOutAndADevicesKeysReleasedWhenItLeaves) {
  const JournalMark mark;
  RemoteKeyboardWorker worker;
  ASSERT_TRUE(worker.start());
  const auto& keyboard = worker.sender();
  ASSERT_TRUE(handle_remote_keyboard_event(keyboard, event("key_down", {{"key", "shift"}}), "phone"));
  ASSERT_TRUE(handle_remote_keyboard_event(keyboard, event("key_down", {{"key", "z"}}), "tablet"));
  ASSERT_TRUE(handle_remote_keyboard_event(keyboard, event("text", {{"text", "ok"}}), "phone"));
  release_remote_keys_of_device(keyboard, "phone");
  release_remote_keys_of_device(keyboard, "tablet");
  EXPECT_EQ(key_texts(mark.await_lines("key_input", 5)),
            (Keys{"0x10 down", "0x10 down", "0x5A down", "0x10 up", "0x5A up"}));
  EXPECT_EQ(mark.lines("text_input").size(), 2u);
}

TEST(RemoteKeyboardQueueBound, AFullQueueRefusesPressesButNeverAKeyUpOrRelease) {
  auto [tx, rx] = make_queue<RemoteKeyboardCommand>(1);
  ASSERT_TRUE(handle_remote_keyboard_event(tx, event("key_down", {{"key", "a"}}), "phone"));
  struct Case {
    nlohmann::json event;
    bool kept;
  };
  const Case cases[] = {
      {event("key_down", {{"key", "b"}}), false}, {event("key_down", {{"key", "a"}, {"repeat", true}}), false},
      {event("key", {{"key", "c"}}), false},      {event("text", {{"text", "hi"}}), false},
      {event("key_up", {{"key", "a"}}), true},    {event("reset", {}), true},
  };
  for (const auto& c : cases) {
    auto queued = handle_remote_keyboard_event(tx, c.event, "phone");
    if (c.kept) {
      EXPECT_TRUE(queued) << c.event.dump();
    } else {
      ASSERT_FALSE(queued) << c.event.dump();
      EXPECT_EQ(queued.error(), "remote keyboard worker unavailable: too many queued events");
    }
  }
  release_remote_keys_of_device(tx, "phone");
  std::vector<std::size_t> kinds;
  while (auto item = rx.try_recv()) kinds.push_back(item->command.index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{2, 2, 3, 4}));  // down, up, reset, sender release
}

TEST(RemoteKeyboardWorker, StopTwiceIsFineAndAStoppedWorkerIsUnavailable) {
  RemoteKeyboardWorker worker;
  ASSERT_TRUE(worker.start());
  worker.stop();
  worker.stop();
  worker.join();
  worker.join();
  auto refused = handle_remote_keyboard_event(worker.sender(), event("key_down", {{"key", "a"}}), "phone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "remote keyboard worker unavailable: sending on a closed channel");
}

}  // namespace
}  // namespace korvanet::input
