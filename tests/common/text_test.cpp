#include "common/text.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/random.hpp"

namespace korvanet {
namespace {

TEST(Text, StrictUnsignedReading) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {{"4177", 4177},
                        {"+5000", 5000},
                        {"005000", 5000},
                        {"65535", 65535},
                        {"0", 0},
                        {"65536", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"-1", std::nullopt},
                        {" 80", std::nullopt},
                        {"80 ", std::nullopt},
                        {"80a", std::nullopt},
                        {"++80", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_strict(c.text, 65535), c.value) << c.text;
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Random, UuidsAreVersion4InBothForms) {
  const auto hyphenated = new_uuid_v4();
  EXPECT_TRUE(
      std::regex_match(hyphenated, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << hyphenated;
  const auto simple = new_uuid_v4_simple();
  EXPECT_TRUE(std::regex_match(simple, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << simple;
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());
}

TEST(Random, UniformStaysInItsBounds) {
  for (int i = 0; i < 2000; ++i) {
    const auto v = random_uniform(100000, 999999);
    ASSERT_GE(v, 100000u);
    ASSERT_LE(v, 999999u);
  }
  EXPECT_EQ(random_uniform(7, 7), 7u);
}

}  // namespace
}  // namespace korvanet
