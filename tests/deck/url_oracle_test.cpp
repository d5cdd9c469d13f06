// The "open_url" rules against a browser-grade URL parser (Node's URL) as the reference.
#include <cstdlib>

#include <gtest/gtest.h>

#include "deck/actions.hpp"
#include "deck/web_address.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::deck {
namespace {

// Labels made only of Arabic-Indic digits ("http://\u0661\u0662.com") stay out: ICU applies the
// bidi rule of UTS #46 to them and refuses them, the reference parser accepts them.
const std::vector<std::string>& cases() {
  static const std::vector<std::string> list = {
      // plain and odd but valid
      "http://example.com",
      "https://example.com/path?q=1#frag",
      "HTTPS://Example.COM",
      "hTtP://a",
      "http:example.com",
      "http:/example.com",
      "http:\\\\example.com\\path",
      "http:////example.com",
      "https://user:pass@example.com:8443/",
      "http://a@b@c/",
      "http://user@/",
      "http://@example.com",
      "http://:@example.com",
      "http://a:b@c:80",
      "http://example.com:",
      "http://example.com:0",
      "http://example.com:65535",
      "http://example.com:65536",
      "http://example.com:99999999999999999999",
      "http://example.com:8o",
      "http://example.com:-1",
      "http://:80",
      "http://",
      "http:///",
      "http://?",
      "http://#",
      "https:",
      "http://a b",
      "http://a%20b",
      "http://a%zzb",
      "http://a%41",
      "http://exa\tmple.com",
      "http://exa\nmple.com",
      "  http://example.com  ",
      "\x01http://x\x1f",
      "http://a<b",
      "http://a>b",
      "http://a^b",
      "http://a|b",
      "http://a[b",
      "http://a]b",
      "http://a\"b",
      "http://a{b",
      "http://a`b",
      "http://a_b",
      "http://a~b",
      "http://a*b",
      "http://a!b",
      "http://a$b&c'd(e)f+g,h;i=j",
      "http://a..b",
      "http://a.",
      "http://.",
      "http://..",
      "http://-a-.com",
      "http://a--b.com",
      "http://ab--c.com",
      "http://xn--a.com",
      "http://xn--nxasmq6b.com",
      "http://xn--",
      "http://xn--ls8h",
      "http://XN--LS8H.la",
      "http://ü.com",
      "http://ÜBER.de",
      "http://faß.de",
      "http://日本語.jp",
      "http://%E6%97%A5%E6%9C%AC.jp",
      "http://%ff.com",
      "http://a\u00adb.com",
      "http://\u00ad",
      "http://\u200d.com",
      "http://a\u200db.com",
      "http://\u05d0\u05d1.com",
      "http://\u05d0a.com",
      "http://\u0301a.com",
      "http://\ufffd.com",
      "http://\u3002.com",
      "http://a\u3002b",
      "http://ｅｘａｍｐｌｅ.com",
      "http://\u2100.com",
      "http://\u1f40.com",
      "http://☃.net",
      "http://💩.la",
      // IPv4
      "http://1.2.3.4",
      "http://1.2.3.4.",
      "http://1.2.3.4..",
      "http://1.2.3.999",
      "http://999999999999",
      "http://4294967295",
      "http://4294967296",
      "http://0x100000000",
      "http://0xffffffff",
      "http://0x",
      "http://0xg",
      "http://1.2.3.4.5",
      "http://1.2.3",
      "http://1.256.3",
      "http://1.2.65536",
      "http://1.2.65535",
      "http://08",
      "http://07",
      "http://0x.0x.0",
      "http://a.1",
      "http://1.a",
      "http://1.2.3.0x",
      "http://1.09",
      "http://%31.2.3.4",
      "http://１.２.３.４",
      "http://256.0.0.1.",
      "http://1..2",
      // IPv6
      "http://[::1]",
      "http://[::1]:80/",
      "http://[::]",
      "http://[1:2:3:4:5:6:7:8]",
      "http://[1:2:3:4:5:6:7:8:9]",
      "http://[1:2:3:4:5:6:7]",
      "http://[1::2::3]",
      "http://[::1.2.3.4]",
      "http://[::1.2.3.256]",
      "http://[::1.2.3]",
      "http://[::1.2.3.4.5]",
      "http://[1:2:3:4:5:6:1.2.3.4]",
      "http://[1:2:3:4:5:6:7:1.2.3.4]",
      "http://[::01.2.3.4]",
      "http://[:1]",
      "http://[1:]",
      "http://[::1",
      "http://::1]",
      "http://[::1]x",
      "http://[12345::]",
      "http://[ffff::]",
      "http://[g::]",
      "http://[::%31]",
      "http://[]",
      // other schemes
      "ftp://example.com/",
      "FTP://x",
      "ftp://",
      "ws://x",
      "wss://",
      "file:///C:/x",
      "file://host/share",
      "file://a:b/",
      "file://C:/x",
      "file://localhost/x",
      "file://a b/",
      "file:",
      "file:x",
      "mailto:someone@example.com",
      "javascript:alert(1)",
      "data:text/plain,hi",
      "about:blank",
      "foo://",
      "foo://:80",
      "foo://@",
      "foo://a b",
      "foo://a%zz",
      "foo://[::1]",
      "foo://[x]",
      "foo://h:99999",
      "foo://h:8x",
      "foo:/a b",
      "foo:bar baz",
      "a+b-c.d:x",
      "a_b:x",
      // no scheme
      "example.com",
      "/path",
      "//example.com",
      "1http://x",
      "+http://x",
      ":",
      "",
      "http//x",
      "http;//x",
      "\u00e9:x",
  };
  return list;
}

TEST(ParseUrlScheme, AgreesWithTheReferenceParser) {
  testing::TempDir dir;
  const auto in = dir / "cases.json";
  const auto out = dir / "schemes.json";
  testing::write_text(in, nlohmann::json(cases()).dump());
  const std::string command =
      "node " KORVANET_DECK_TEST_DIR "/url_oracle.js '" + in.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "the reference parser (node) did not run";
  const auto expected = nlohmann::json::parse(testing::read_text(out));
  ASSERT_EQ(expected.size(), cases().size());
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const auto scheme = parse_url_scheme(cases()[i]);
    const nlohmann::json got = scheme ? nlohmann::json(*scheme) : nlohmann::json(nullptr);
    EXPECT_EQ(got, expected[i]) << "address: " << nlohmann::json(cases()[i]);
  }
}

// The whole "open_url" check, with the reference deciding which of its three outcomes is right.
TEST(ValidateDeckAction, OpenUrlOutcomesAgreeWithTheReferenceParser) {
  testing::TempDir dir;
  const auto in = dir / "cases.json";
  const auto out = dir / "schemes.json";
  std::vector<std::string> trimmed;
  for (const auto& c : cases()) {
    if (c.find_first_not_of(" \t\n\r\x01\x1f") != std::string::npos) trimmed.push_back(c);
  }
  testing::write_text(in, nlohmann::json(trimmed).dump());
  const std::string command =
      "node " KORVANET_DECK_TEST_DIR "/url_oracle.js '" + in.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto schemes = nlohmann::json::parse(testing::read_text(out));
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto result = validate_deck_action({{"type", "open_url"}, {"url", trimmed[i]}});
    std::string expected;
    if (schemes[i].is_null()) {
      expected = "open URL action is invalid";
    } else if (schemes[i] != "http" && schemes[i] != "https") {
      expected = "open URL action must use HTTP or HTTPS";
    }
    EXPECT_EQ(result ? std::string() : result.error(), expected) << nlohmann::json(trimmed[i]);
  }
}

}  // namespace
}  // namespace korvanet::deck
