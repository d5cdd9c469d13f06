#include "common/strict_json.hpp"

#include <gtest/gtest.h>

namespace korvanet {
namespace {

struct ParseCase {
  std::string text;
  std::optional<JsonReadFailure> failure;  // none: accepted
  std::string message_part;
};

TEST(StrictJsonTest, ParsesOrRefusesByKind) {
  const ParseCase cases[] = {
      {R"( {"a": [1, {"b": null}]} )", std::nullopt, ""},
      {"\t\r\n[]\n", std::nullopt, ""},
      {R"({"a": 1, "a": 2})", JsonReadFailure::data, "duplicate field `a`"},
      {R"([{"x": {"k": 1, "k": 1}}])", JsonReadFailure::data, "duplicate field `k`"},
      {R"([{"k": 1}, {"k": 2}])", std::nullopt, ""},  // the same key in two objects is fine
      {R"({"a": 1} x)", JsonReadFailure::syntax, ""},
      {"\xEF\xBB\xBF[]", JsonReadFailure::syntax, ""},
      {"", JsonReadFailure::syntax, ""},
      {R"({"a": )", JsonReadFailure::syntax, ""},
      {"\"\xFF\"", JsonReadFailure::syntax, ""},
      {std::string(200, '[') + std::string(200, ']'), JsonReadFailure::syntax, "recursion limit"},
  };
  for (const auto& c : cases) {
    auto value = parse_strict_json(c.text);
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

TEST(StrictJsonTest, ParsedValueKeepsEveryMember) {
  auto value = parse_strict_json(R"({"list": [1, "two", {"three": 3.5}], "flag": true})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"list": [1, "two", {"three": 3.5}], "flag": true})"));
}

TEST(StrictJsonTest, TypedMembersNameTheProblem) {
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

}  // namespace
}  // namespace korvanet
