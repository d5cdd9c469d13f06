// The hand-over's own compact writer gives the JSON library's compact dump byte for byte.
#include <gtest/gtest.h>

#include <limits>

#include "computers/links/compact_json.hpp"

namespace korvanet::computers::compact_json_tests {
namespace {

using nlohmann::json;

TEST(AppendCompactJson, WritesWhatTheLibraryDumpWrites) {
  const json values[] = {
      json::parse(R"({"type":"computer.pointer","computerId":"a-b","x":0.4375,"y":1,"z":-0.0,"n":null})"),
      json{{"big", 1e300}, {"small", 1.5e-7}, {"third", 1.0 / 3}, {"whole", 2.0}, {"exp", 1e16}, {"neg", -12345678.25}},
      json{{"nan", std::numeric_limits<double>::quiet_NaN()}, {"inf", std::numeric_limits<double>::infinity()}},
      json{{"max", std::numeric_limits<std::uint64_t>::max()}, {"min", std::numeric_limits<std::int64_t>::min()}},
      json{{"quote\"d", "back\\slash"}, {"ctl", std::string("a\x01\n\t\x1f", 5)}, {"del", "\x7f"}},
      json{{"utf8", "Caf\xc3\xa9 \xe2\x82\xac"}, {"bad", "\xff\xfe"}},
      json::array({json::array(), json::object(), true, false, "", 0, -1}),
      json{{"nested", {{"a", json::array({1, 2.5, "x"})}, {"b", json::object()}}}},
  };
  for (const auto& value : values) {
    std::string text;
    append_compact_json(value, text);
    EXPECT_EQ(text, value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

}  // namespace
}  // namespace korvanet::computers::compact_json_tests
