// The remote input records read from one JSON object, their reading errors, and the key names.
#include <gtest/gtest.h>

#include "computers/links/remote_input.hpp"

namespace korvanet::computers::remote_input_tests {
namespace {

using nlohmann::json;
using remote_input::Button;
using remote_input::Key;
using remote_input::Pointer;
using remote_input::Scroll;

TEST(RemoteInputFromValue, ReadsEachVariantAndSkipsOtherMembers) {
  struct Case {
    const char* name;
    const char* text;
    Input expected;
  };
  const std::vector<Case> cases = {
      {"integers are valid for float fields", R"({"type":"computer.pointer","x":1,"y":0})", Pointer{1.0, 0.0}},
      {"fractions", R"({"y":0.75,"x":0.25,"type":"computer.pointer"})", Pointer{0.25, 0.75}},
      {"a button other than left or right still reads", R"({"type":"computer.button","button":"middle","down":true})",
       Button{"middle", true}},
      {"scroll", R"({"type":"computer.scroll","dx":0,"dy":-120.5})", Scroll{0, -120.5}},
      {"a key with the envelope and the sender's platform members",
       R"({"type":"computer.key","key":"a","keycode":65,"keycodePlatform":"windows","flags":0,"down":true,
           "computerId":"pc-2","targetToken":"tok"})",
       Key{"a", 65, true}},
      {"a keycode beyond 255 reads (refused only when applied)",
       R"({"type":"computer.key","key":"x","keycode":300,"down":false})", Key{"x", 300, false}},
      {"the keycode's bounds", R"({"type":"computer.key","key":"","keycode":65535,"down":false})",
       Key{"", 65535, false}},
      {"unknown members of any type are skipped",
       R"({"type":"computer.key","key":"b","keycode":0,"down":true,"extra":{"down":"no"},"list":[1]})",
       Key{"b", 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = input_from_value(json::parse(c.text));
    ASSERT_TRUE(input.has_value()) << input.error();
    EXPECT_EQ(*input, c.expected);
  }
}

TEST(RemoteInputFromValue, ReadingErrorsInTheReadersWording) {
  const std::string tag_list =
      "expected one of `computer.pointer`, `computer.button`, `computer.scroll`, `computer.key`";
  struct Case {
    const char* text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected internally tagged enum Input"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Input"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Input"},
      {R"("computer.key")", R"(invalid type: string "computer.key", expected internally tagged enum Input)"},
      {R"(["computer.key","a",65,true])", "invalid type: sequence, expected internally tagged enum Input"},
      {R"({"x":1,"y":1})", "missing field `type`"},
      {R"({"type":5,"x":1,"y":1})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"computer.media","command":"next"})", "unknown variant `computer.media`, " + tag_list},
      {R"({"type":"computer.gesture"})", "unknown variant `computer.gesture`, " + tag_list},
      {R"({"type":"Computer.Key","key":"a","keycode":65,"down":true})", "unknown variant `Computer.Key`, " + tag_list},
      {R"({"type":"computer.key","key":"a","keycode":65})", "missing field `down`"},
      {R"({"type":"computer.key"})", "missing field `key`"},
      {R"({"type":"computer.pointer","x":0.5})", "missing field `y`"},
      {R"({"type":"computer.key","key":"a","keycode":65.0,"down":true})",
       "invalid type: floating point `65.0`, expected u16"},
      {R"({"type":"computer.key","key":"a","keycode":6.5e1,"down":true})",
       "invalid type: floating point `65.0`, expected u16"},
      {R"({"type":"computer.key","key":"a","keycode":70000,"down":true})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":"computer.key","key":"a","keycode":-1,"down":true})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"computer.key","key":"a","keycode":"65","down":true})", R"(invalid type: string "65", expected u16)"},
      {R"({"type":"computer.key","key":65,"keycode":65,"down":true})", "invalid type: integer `65`, expected a string"},
      {R"({"type":"computer.key","key":"a","keycode":65,"down":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"computer.pointer","x":"a","y":0})", R"(invalid type: string "a", expected f64)"},
      {R"({"type":"computer.scroll","dx":0,"dy":null})", "invalid type: null, expected f64"},
      {R"({"type":"computer.button","button":"left","down":"x"})", R"(invalid type: string "x", expected a boolean)"},
      // A wrong field is met while the members are read, before the absent ones are looked for.
      {R"({"type":"computer.key","keycode":1.5})", "invalid type: floating point `1.5`, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto input = input_from_value(json::parse(c.text));
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), c.error);
  }
}

TEST(RemoteInputTagVisitor, TheFourTagsExactlyInDeclaredOrder) {
  EXPECT_EQ(input_tag_visitor("computer.pointer"), 0u);
  EXPECT_EQ(input_tag_visitor("computer.button"), 1u);
  EXPECT_EQ(input_tag_visitor("computer.scroll"), 2u);
  EXPECT_EQ(input_tag_visitor("computer.key"), 3u);
  for (const std::string_view tag : {"", "computer.key ", "computer"}) {
    const auto index = input_tag_visitor(tag);
    ASSERT_FALSE(index.has_value()) << tag;
    EXPECT_EQ(index.error(), "unknown variant `" + std::string(tag) +
                                 "`, expected one of `computer.pointer`, `computer.button`, `computer.scroll`, "
                                 "`computer.key`");
  }
}

TEST(RemoteInputKeyName, NamedCodesAndTheRest) {
  struct Case {
    std::uint32_t code;
    std::optional<std::string_view> name;
  };
  const std::vector<Case> cases = {
      {8, "backspace"},
      {9, "tab"},
      {13, "enter"},
      {16, "shift"},
      {160, "shift"},
      {161, "shift"},
      {17, "ctrl"},
      {162, "ctrl"},
      {163, "ctrl"},
      {18, "alt"},
      {164, "alt"},
      {165, "alt"},
      {20, "capslock"},
      {27, "escape"},
      {32, "space"},
      {33, "pageup"},
      {34, "pagedown"},
      {35, "end"},
      {36, "home"},
      {37, "left"},
      {38, "up"},
      {39, "right"},
      {40, "down"},
      {45, "insert"},
      {46, "delete"},
      {91, "meta"},
      {92, "meta"},
      {106, "numpad_multiply"},
      {107, "numpad_add"},
      {109, "numpad_subtract"},
      {110, "numpad_decimal"},
      {111, "numpad_divide"},
      {186, ";"},
      {187, "="},
      {188, ","},
      {189, "-"},
      {190, "."},
      {191, "/"},
      {192, "`"},
      {219, "["},
      {220, "\\"},
      {221, "]"},
      {222, "'"},
      // Only the low 16 bits count.
      {0x10041, "a"},
      {0xFFFF0008u, "backspace"},
      // Unnamed: around the ranges, F13, Num Lock, Applications, the numpad separator.
      {0, std::nullopt},
      {47, std::nullopt},
      {58, std::nullopt},
      {64, std::nullopt},
      {93, std::nullopt},
      {95, std::nullopt},
      {108, std::nullopt},
      {124, std::nullopt},
      {144, std::nullopt},
      {166, std::nullopt},
      {223, std::nullopt},
      {255, std::nullopt},
      {0x141, std::nullopt},
      {0x10000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_name(c.code), c.name) << c.code;

  struct Range {
    std::uint32_t first, last;
    std::vector<std::string> names;
  };
  const std::vector<Range> ranges = {
      {48, 57, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {65, 90, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"}},
      {96,
       105,
       {"numpad_0", "numpad_1", "numpad_2", "numpad_3", "numpad_4", "numpad_5", "numpad_6", "numpad_7", "numpad_8",
        "numpad_9"}},
      {112, 123, {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"}},
  };
  for (const auto& range : ranges) {
    ASSERT_EQ(range.names.size(), range.last - range.first + 1);
    for (std::uint32_t code = range.first; code <= range.last; ++code) {
      EXPECT_EQ(key_name(code), range.names[code - range.first]) << code;
    }
  }
}

}  // namespace
}  // namespace korvanet::computers::remote_input_tests
