#include "common/time_text.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvanet {
namespace {

TEST(TimeText, FormatsUtcWithMilliseconds) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1709251199123, "2024-02-29T23:59:59.123Z"},
      {1709251199123 + 300'000, "2024-03-01T00:04:59.123Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {4102444800000, "2100-01-01T00:00:00.000Z"},
      {-5, "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_millis(c.millis), c.text) << c.millis;
}

TEST(TimeText, ParsesWhatItWritesAndOtherRfc3339Forms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> millis;
  };
  const Case cases[] = {
      {"2024-02-29T23:59:59.123Z", 1709251199123},
      {"2024-02-29T23:59:59Z", 1709251199000},
      {"2024-02-29T23:59:59.1239Z", 1709251199123},
      {"2024-03-01T01:59:59.123+02:00", 1709251199123},
      {"2023-02-29T00:00:00.000Z", std::nullopt},
      {"2024-02-29 23:59:59.123", std::nullopt},
      {"not a time", std::nullopt},
      {"2024-02-29T23:59:59.Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_millis(c.text), c.millis) << c.text;
}

TEST(TimeText, TimestampAfterIsNowPlusTheSeconds) {
  const std::int64_t before = system_now_millis();
  const auto text = utc_timestamp_after(300);
  const std::int64_t after = system_now_millis();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << text;
  const auto parsed = parse_rfc3339_millis(text);
  ASSERT_TRUE(parsed);
  EXPECT_GE(*parsed, before + 300'000);
  EXPECT_LE(*parsed, after + 300'000);
}

}  // namespace
}  // namespace korvanet
