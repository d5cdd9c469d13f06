#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace korvanet {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648, section 10.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
}

TEST(Base64, DecodingRefusesAnythingButCanonicalPaddedTextAndSaysWhere) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zg", "invalid padding: the text ends without \"=\" after offset 1"},
      {"Zg=", "invalid symbol '=' at offset 2"},
      {"Z", "invalid length: a lone symbol at offset 0"},
      {"Zh==", "invalid last symbol at offset 1"},
      {"Zm9=", "invalid last symbol at offset 2"},
      {"Z===", "invalid symbol '=' at offset 1"},
      {"====", "invalid symbol '=' at offset 0"},
      {"Zm9v\n", "invalid symbol byte 0x0a at offset 4"},
      {"Zm_v", "invalid symbol '_' at offset 2"},
      {"Zm-v", "invalid symbol '-' at offset 2"},
      {"Zg==Zg==", "invalid symbol '=' at offset 2"},
      {" Zg==", "invalid symbol byte 0x20 at offset 0"},
      {"Zm\r\n9v", "invalid symbol byte 0x0d at offset 2"},
  };
  for (const auto& [text, reason] : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), reason) << text;
  }
}

}  // namespace
}  // namespace korvanet
