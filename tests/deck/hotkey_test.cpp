#include "deck/hotkey.hpp"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/emulation.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::deck {
namespace {

nlohmann::json hotkey(nlohmann::json keys) { return {{"type", "hotkey"}, {"keys", std::move(keys)}}; }

TEST(ParseHotkey, AcceptedChords) {
  const struct {
    nlohmann::json keys;
    Chord chord;
  } cases[] = {
      {{"ctrl", "shift", "p"}, {"ctrl", "shift", "p"}},
      {{"control", "CTRL", "c"}, {"ctrl", "c"}},
      {{"primary", "ctrl", "v"}, {"primary", "ctrl", "v"}},
      {{"A"}, {"shift", "a"}},
      {{"!"}, {"shift", "1"}},
      {{"1"}, {"1"}},
      {{"alt", "F4"}, {"alt", "f4"}},
      {{"win", "Left"}, {"meta", "left"}},
      {{" Esc "}, {"escape"}},
      {{"shift", "{"}, {"shift", "["}},
      {{"alt", "~"}, {"alt", "shift", "`"}},
      {{"cmd", "option", "super", "numpad_7"}, {"meta", "alt", "numpad_7"}},
      {{"ArrowUp"}, {"up"}},
      {{"return"}, {"enter"}},
      {{"f12"}, {"f12"}},
      {{std::string(31, ' ') + "x"}, {"x"}},
  };
  for (const auto& c : cases) {
    auto chord = parse_hotkey(hotkey(c.keys));
    ASSERT_TRUE(chord) << c.keys << ": " << chord.error();
    EXPECT_EQ(*chord, c.chord) << c.keys;
  }
}

TEST(ParseHotkey, RefusedChords) {
  const struct {
    nlohmann::json action;
    std::string error;
  } cases[] = {
      {hotkey({std::string(33, 'a')}), "hotkey contains an invalid key"},
      {hotkey({""}), "hotkey contains an invalid key"},
      {hotkey({"   "}), "hotkey contains an invalid key"},
      {hotkey({1}), "hotkey contains an invalid key"},
      {hotkey(nlohmann::json::array({"a", "a", "a", "a", "a", "a", "a", "a", "a"})),
       "hotkey must contain between 1 and 8 keys"},
      {hotkey(nlohmann::json::array()), "hotkey must contain between 1 and 8 keys"},
      {{{"type", "hotkey"}}, "hotkey must contain between 1 and 8 keys"},
      {hotkey("ctrl"), "hotkey must contain between 1 and 8 keys"},
      {hotkey({"a", "b"}), "a hotkey can contain only one non-modifier key"},
      {hotkey({"a", "nonsense"}), "a hotkey can contain only one non-modifier key"},
      {hotkey({"ctrl", "FN", "a"}), "Fn shortcuts are available only on macOS"},
      {hotkey({"CapsLock"}), "unsupported hotkey key: CapsLock"},
      {hotkey({"del"}), "unsupported hotkey key: del"},
      {hotkey({"f13"}), "unsupported hotkey key: f13"},
      {hotkey({"é"}), "unsupported hotkey key: é"},
      {hotkey({"ctrl", "shift"}), "hotkey has no non-modifier key"},
  };
  for (const auto& c : cases) {
    auto chord = parse_hotkey(c.action);
    ASSERT_FALSE(chord) << c.action;
    EXPECT_EQ(chord.error(), c.error) << c.action;
  }
}

TEST(WindowsKeyForName, Table) {
  const struct {
    std::string name;
    std::uint16_t vk;
    bool extended;
  } cases[] = {
      {"0", 0x30, false},
      {"z", 0x5A, false},
      {"'", 0xDE, false},
      {",", 0xBC, false},
      {"-", 0xBD, false},
      {".", 0xBE, false},
      {"/", 0xBF, false},
      {";", 0xBA, false},
      {"=", 0xBB, false},
      {"[", 0xDB, false},
      {"\\", 0xDC, false},
      {"]", 0xDD, false},
      {"`", 0xC0, false},
      {"Primary", 0x11, false},
      {"alt", 0x12, false},
      {"shift", 0x10, false},
      {"win", 0x5B, true},
      {"numpad_enter", 0x0D, true},
      {"enter", 0x0D, false},
      {"capslock", 0x14, false},
      {"snapshot", 0x2C, true},
      {"pagedown", 0x22, true},
      {"f1", 0x70, false},
      {"F12", 0x7B, false},
      {"numpad_9", 0x69, false},
      {"numpad_divide", 0x6F, true},
      {"numpad_equal", 0xBB, false},
      {"numpad_clear", 0x90, true},
      {"ins", 0x2D, true},
      {"delete", 0x2E, true},
  };
  for (const auto& c : cases) {
    auto key = windows_key_for_name(c.name, true);
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(*key, (KeyEvent{c.vk, c.extended, true})) << c.name;
  }
  EXPECT_EQ(windows_key_for_name(" F13", false).error(), "unsupported Windows key:  F13");
  EXPECT_EQ(windows_key_for_name("f0", false).error(), "unsupported Windows key: f0");
}

TEST(ChordKeyEvents, PressesInOrderAndReleasesInReverse) {
  EXPECT_EQ(*chord_key_events({"ctrl", "shift", "p"}), (std::vector<KeyEvent>{{0x11, false, true},
                                                                              {0x10, false, true},
                                                                              {0x50, false, true},
                                                                              {0x50, false, false},
                                                                              {0x10, false, false},
                                                                              {0x11, false, false}}));
  EXPECT_EQ(
      *chord_key_events({"primary", "ctrl", "v"}),
      (std::vector<KeyEvent>{{0x11, false, true}, {0x56, false, true}, {0x56, false, false}, {0x11, false, false}}));
  EXPECT_EQ(*chord_key_events({"meta", "left"}),
            (std::vector<KeyEvent>{{0x5B, true, true}, {0x25, true, true}, {0x25, true, false}, {0x5B, true, false}}));
}

// Black-box: the emulated desktop's journal shows the injected records in order.
TEST(SendKeyInputs, HotkeyReachesTheEmulatedKeyboardInOrder) {
  testing::Emulation::get().take_journal();
  auto chord = parse_hotkey(hotkey({"ctrl", "shift", "esc"}));
  ASSERT_TRUE(chord);
  auto events = chord_key_events(*chord);
  ASSERT_TRUE(events);
  ASSERT_TRUE(send_key_inputs(*events));

  const auto lines = testing::Emulation::get().take_journal();
  const auto record = [](int vk, bool up) {
    return nlohmann::json{{"effect", "key_input"}, {"virtualKey", vk}, {"extended", false}, {"keyUp", up}};
  };
  EXPECT_EQ(lines, (std::vector<nlohmann::json>{record(0x11, false), record(0x10, false), record(0x1B, false),
                                                record(0x1B, true), record(0x10, true), record(0x11, true)}));
}

}  // namespace
}  // namespace korvanet::deck
