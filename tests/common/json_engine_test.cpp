// The strict JSON engine: the DOM reader, the record decoders on the event reader, and the one
// depth limit both of them keep.
#include <array>
#include <cstdint>
#include <span>

#include <gtest/gtest.h>

#include "support/nested_json.hpp"

#include "common/json/bounds.hpp"
#include "common/json/device_message.hpp"
#include "common/json/dom.hpp"
#include "common/json/record.hpp"

namespace korvanet::strict_json {
namespace {

struct ParseCase {
  std::string text;
  std::optional<Failure> failure;  // none: accepted
  std::string message_part;
};

TEST(StrictJsonDomTest, ParsesOrRefusesByKind) {
  const ParseCase cases[] = {
      {R"( {"a": [1, {"b": null}]} )", std::nullopt, ""},
      {"\t\r\n[]\n", std::nullopt, ""},
      {R"({"a": 1, "a": 2})", Failure::data, "duplicate field `a`"},
      {R"([{"x": {"k": 1, "k": 1}}])", Failure::data, "duplicate field `k`"},
      {R"([{"k": 1}, {"k": 2}])", std::nullopt, ""},  // the same key in two objects is fine
      {R"({"a": 1} x)", Failure::syntax, ""},
      {"\xEF\xBB\xBF[]", Failure::syntax, ""},
      {"", Failure::syntax, ""},
      {R"({"a": )", Failure::syntax, ""},
      {"\"\xFF\"", Failure::syntax, ""},
      {std::string(200, '[') + std::string(200, ']'), Failure::syntax, "recursion limit"},
  };
  for (const auto& c : cases) {
    auto value = parse_value(c.text);
    if (!c.failure) {
      EXPECT_TRUE(value.has_value()) << c.text << ": " << value.error().message;
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().kind, *c.failure) << c.text;
    EXPECT_NE(value.error().message.find(c.message_part), std::string::npos) << value.error().message;
    EXPECT_EQ(value.error().message.find("[json.exception"), std::string::npos) << value.error().message;
  }
}

TEST(StrictJsonDomTest, ParsedValueKeepsEveryMember) {
  auto value = parse_value(R"({"list": [1, "two", {"three": 3.5}], "flag": true})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"list": [1, "two", {"three": 3.5}], "flag": true})"));
}

TEST(StrictJsonDomTest, TypedMembersNameTheProblem) {
  const auto object = nlohmann::json::parse(R"({"s": "x", "n": 5, "z": null, "b": false, "o": {}})");
  StrictObject reader(object);
  EXPECT_EQ(reader.string("s").value(), "x");
  EXPECT_EQ(reader.string("missing").error(), "missing field `missing`");
  EXPECT_EQ(reader.string("n").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(reader.string("z").error(), "invalid type: null, expected a string");
  EXPECT_EQ(reader.optional_string("z").value(), std::nullopt);
  EXPECT_EQ(reader.optional_string("missing").value(), std::nullopt);
  EXPECT_EQ(reader.optional_string("b").error(), "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(reader.optional_bool("b").value(), std::optional<bool>(false));
  EXPECT_EQ(reader.optional_bool("s").error(), "invalid type: string \"x\", expected a boolean");
  EXPECT_TRUE(reader.object("o").has_value());
  EXPECT_EQ(reader.object("s").error(), "invalid type: string \"x\", expected a map");
}

struct Point {
  std::string name;
  std::uint64_t x = 0;
};

Result<Point> read_point(Reader& reader) {
  Point p;
  const std::array fields{
      Field{"name", true,
            [&](Reader& r) -> Status {
              auto v = read_string(r);
              if (!v) return fail(v.error());
              p.name = *v;
              return {};
            }},
      Field{"x", false,
            [&](Reader& r) -> Status {
              auto v = read_unsigned(r, 100, "u8");
              if (!v) return fail(v.error());
              p.x = *v;
              return {};
            }},
  };
  if (auto s = read_record(reader, "struct Point", fields); !s) return fail(s.error());
  return p;
}

Result<Point> point_from_text(std::string_view text) {
  auto reader = Reader::from_text(text);
  if (!reader) return fail(reader.error());
  return read_point(*reader);
}

TEST(StrictJsonRecordTest, RecordsFromTextAndValue) {
  EXPECT_EQ(point_from_text(R"({"x": 5, "skip": {"a": [1, {"a": 1, "a": 2}]}, "name": "p"})")->x, 5u);
  EXPECT_EQ(point_from_text(R"(["p", 7])")->x, 7u);
  EXPECT_EQ(point_from_text("{\"name\": \"p\",\n \"name\": \"q\"}").error(),
            "duplicate field `name` at line 2 column 7");
  EXPECT_EQ(point_from_text(R"({"x": 1})").error(), "missing field `name` at line 1 column 8");
  EXPECT_EQ(point_from_text(R"(["p"])").error(),
            "invalid length 1, expected struct Point with 2 elements at line 1 column 5");
  EXPECT_EQ(point_from_text(R"({"name": "p", "x": 101})").error(),
            "invalid value: integer `101`, expected u8 at line 1 column 22");
  EXPECT_EQ(point_from_text(R"(true)").error(),
            "invalid type: boolean `true`, expected struct Point at line 1 column 4");
  EXPECT_TRUE(point_from_text(R"({"name": "p"} x)").error().starts_with("parse error at line 1, column 15"));

  auto reader = Reader::from_value(nlohmann::json{{"x", 3.5}, {"name", "p"}});
  EXPECT_EQ(read_point(reader).error(), "invalid type: floating point `3.5`, expected u8");
}

TEST(StrictJsonRecordTest, ReadValueKeepsTheLastOfRepeatedNames) {
  auto reader = Reader::from_text(R"({"a": 1, "b": [true, null], "a": 2})");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->read_value(), nlohmann::json::parse(R"({"a": 2, "b": [true, null]})"));
  EXPECT_TRUE(reader->at_end());
}

TEST(StrictJsonRecordTest, ValuesRoundTripThroughTheValueRoad) {
  const auto value = nlohmann::json::parse(R"({"b": [1, {"c": [[], {}]}, "s"], "a": null})");
  auto reader = Reader::from_value(value);
  EXPECT_EQ(reader.read_value(), value);
  EXPECT_TRUE(reader.at_end());
}

TEST(StrictJsonRecordTest, ParserErrorsKeepTheLibraryTextApart) {
  const auto error = Reader::read_text(R"({"a": )").error();
  EXPECT_EQ(error.kind, Failure::syntax);
  EXPECT_TRUE(error.parser_message.starts_with("[json.exception.parse_error.101] ")) << error.parser_message;
  EXPECT_EQ("[json.exception.parse_error.101] " + error.message, error.parser_message);
  EXPECT_TRUE(Reader::read_text(R"({"a": 1, "a": 2})"));
  EXPECT_EQ(Reader::read_text(R"({"a": 1, "a": 2})", Duplicates::refuse).error().message, "duplicate field `a`");
}

struct DepthCase {
  std::string what;
  std::string text;
  bool accepted;
};

std::vector<DepthCase> depth_cases() {
  std::vector<DepthCase> cases;
  for (const bool objects : {false, true}) {
    for (const std::size_t levels : {127u, 128u, 129u}) {
      cases.push_back({std::to_string(levels) + (objects ? " objects" : " arrays"),
                       korvanet::testing::nested_json(levels, objects), levels <= kMaxDepth});
    }
  }
  cases.push_back({"16 KiB of [", std::string(16384, '['), false});
  cases.push_back({"deep inside a member", R"({"a": [)" + korvanet::testing::nested_json(128, false) + "]}", false});
  return cases;
}

TEST(StrictJsonDepthTest, DomReaderRefusesNestingPastTheLimit) {
  for (const auto& c : depth_cases()) {
    const auto value = parse_value(c.text);
    if (c.accepted) {
      ASSERT_TRUE(value.has_value()) << c.what << ": " << value.error().message;
      EXPECT_EQ(*value, nlohmann::json::parse(c.text)) << c.what;
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.what;
    EXPECT_EQ(value.error().kind, Failure::syntax) << c.what;
    EXPECT_EQ(value.error().message, "recursion limit exceeded") << c.what;
  }
}

TEST(StrictJsonDepthTest, RecordReaderRefusesNestingPastTheLimit) {
  for (const auto& c : depth_cases()) {
    auto reader = Reader::from_text(c.text);
    if (c.accepted) {
      ASSERT_TRUE(reader.has_value()) << c.what << ": " << reader.error();
      EXPECT_EQ(reader->read_value(), nlohmann::json::parse(c.text)) << c.what;
      EXPECT_TRUE(reader->at_end()) << c.what;
      continue;
    }
    ASSERT_FALSE(reader.has_value()) << c.what;
    EXPECT_EQ(reader.error(), "recursion limit exceeded") << c.what;
  }
  // A record skips a deep unknown member whole and still reads its fields.
  EXPECT_EQ(point_from_text(R"({"skip": )" + korvanet::testing::nested_json(127, true) + R"(, "name": "p"})")->name,
            "p");
  EXPECT_EQ(point_from_text(R"({"skip": )" + korvanet::testing::nested_json(128, true) + R"(, "name": "p"})").error(),
            "recursion limit exceeded");
}

TEST(StrictJsonDepthTest, TheValueRoadWalksDeepValuesWithoutRecursion) {
  // Values built in code have no limit; walking them uses no stack per level.
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) value = nlohmann::json::array({std::move(value)});
  auto reader = Reader::from_value(value);
  const nlohmann::json read = reader.read_value();
  EXPECT_TRUE(reader.at_end());
  std::size_t levels = 0;  // counted by hand: the library's own comparison recurses
  for (const nlohmann::json* at = &read; at->is_array(); at = &at->front()) {
    ++levels;
    if (at->empty()) break;
  }
  EXPECT_EQ(levels, 20001u);
}

TEST(DeviceMessageTest, ReadOnlyWithinTheBoundsOfEveryLegitimateMessage) {
  using korvanet::testing::nested_json;
  const auto member = [](const std::string& value) { return R"({"type":"camera.status","x":)" + value + "}"; };
  const auto list = [](std::size_t n, const std::string& item) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
    return text + "]";
  };
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"a plain message", R"({"type":"device.heartbeat","at":1})", true},
      {"a member as deep as allowed", member(nested_json(127, false)), true},
      {"a member one level deeper", member(nested_json(128, true)), false},
      {"4 MiB of [", std::string(4 * 1024 * 1024, '['), false},
      {"brackets in a string do not count", member("\"" + std::string(4096, '[') + "\\\"{\""), true},
      {"the most values allowed", list(kMaxDeviceMessageValues, "0"), true},
      {"one value more", list(kMaxDeviceMessageValues + 1, "0"), false},
      {"the most arrays allowed", list(kMaxDeviceMessageContainers - 1, "[]"), true},
      {"one array more", list(kMaxDeviceMessageContainers, "[]"), false},
      {"not JSON", R"({"type":"device.heartbeat")", false},
  };
  for (const auto& c : cases) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size());
    for (const auto& value : {parse_device_message(c.text), parse_device_message(bytes)}) {
      EXPECT_EQ(!value.is_discarded(), c.read) << c.what;
      if (c.read) {
        EXPECT_EQ(value, nlohmann::json::parse(c.text)) << c.what;
      }
    }
  }
  const auto refusal = exceeds_bounds(list(3, "[]"), 100, 3);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, Failure::data);
  EXPECT_EQ(refusal->message, "more than 3 arrays and objects");
}

}  // namespace
}  // namespace korvanet::strict_json
