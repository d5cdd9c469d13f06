#include "common/strict_record.hpp"

#include <array>

#include <gtest/gtest.h>

namespace korvanet::strict_json {
namespace {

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

TEST(StrictJson, RecordsFromTextAndValue) {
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

TEST(StrictJson, ReadValueKeepsTheLastOfRepeatedNames) {
  auto reader = Reader::from_text(R"({"a": 1, "b": [true, null], "a": 2})");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->read_value(), nlohmann::json::parse(R"({"a": 2, "b": [true, null]})"));
  EXPECT_TRUE(reader->at_end());
}

}  // namespace
}  // namespace korvanet::strict_json
