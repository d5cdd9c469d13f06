#include "updates/release_manifest.hpp"

#include <gtest/gtest.h>

namespace korvanet::updates {
namespace {

int compare(const char* a, const char* b) {
  const auto x = parse_semantic_version(a);
  const auto y = parse_semantic_version(b);
  EXPECT_TRUE(x && y) << a << " " << b;
  return x && y ? compare_versions(*x, *y) : 0;
}

TEST(SemanticVersions, PrecedenceFollowsSemVerThenBuildMetadata) {
  // SemVer 2.0.0, section 11, in ascending order.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "2.0.0",
                             "2.1.0",       "2.1.1"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare(ascending[i], ascending[i + 1]), 0) << ascending[i];
    EXPECT_GT(compare(ascending[i + 1], ascending[i]), 0) << ascending[i];
  }
  EXPECT_EQ(compare("1.0.0-rc.1", "1.0.0-rc.1"), 0);
  EXPECT_LT(compare("1.9.0", "1.10.0"), 0);  // numerically, not by text
  // Build metadata breaks ties only: none below any, numbers below words, shorter lists below.
  const std::pair<const char*, const char*> below[] = {
      {"1.0.0", "1.0.0+1"},   {"1.0.0+2", "1.0.0+10"},   {"1.0.0+9", "1.0.0+a"},     {"1.0.0+a", "1.0.0+a.1"},
      {"1.0.0+A", "1.0.0+a"}, {"1.0.0-rc.1+z", "1.0.0"}, {"1.0.0+0009", "1.0.0+10"},
  };
  for (const auto& [a, b] : below) EXPECT_LT(compare(a, b), 0) << a << " < " << b;
  EXPECT_EQ(compare("1.0.0+01", "1.0.0+1"), 0);
}

TEST(SemanticVersions, OnlyStrictVersionsParse) {
  for (const char* text :
       {"1.2.3", "0.0.0", "1.2.3-0", "1.2.3-x-y.7", "1.2.3+001.b", "1.2.3-rc.1+build.5", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semantic_version(text)) << text;
  }
  for (const char* text :
       {"v1.2.3", "1.2", "1.2.3.4", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3+a_b", "1.2.3-é", "", "1..3", "18446744073709551616.0.0", "-1.2.3", "1.2.+3"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << text;
  }
}

ReleaseChannel release(const char* latest, const char* minimum) { return {latest, minimum}; }

TEST(ReleaseVersions, FlagsAndTheirFailures) {
  struct Case {
    const char* installed;
    const char* latest;
    const char* minimum;
    bool available;
    bool required;
  };
  const Case cases[] = {
      {"0.1.17", "0.1.18", "0.1.0", true, false},      {"0.1.17", "0.2.0", "0.2.0", true, true},
      {"0.1.18", "0.1.18", "0.1.0", false, false},     {"0.3.0", "0.1.18", "0.1.0", false, false},
      {"1.0.0-beta.2", "1.0.0", "0.1.0", true, false},
  };
  for (const auto& c : cases) {
    auto status =
        compare_release_versions(c.installed, UpdateChannel::windowsStandalone, "when", release(c.latest, c.minimum));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->update_available, c.available) << c.installed << " " << c.latest;
    EXPECT_EQ(status->update_required, c.required) << c.installed << " " << c.minimum;
  }
  const std::tuple<const char*, const char*, const char*, const char*> failures[] = {
      {"bad", "0.1.18", "0.1.0", "invalid installed version"},
      {"0.1.0", "v0.1.18", "0.1.0", "invalid latest version"},
      {"0.1.0", "0.1", "0.1.0", "invalid latest version"},
      {"0.1.0", "0.1.18", "x", "invalid minimum supported version"},
      {"0.1.0", "0.1.18", "0.2.0", "minimum supported version exceeds latest version"},
      {"bad", "0.1.18", "0.2.0", "invalid installed version"},
  };
  for (const auto& [installed, latest, minimum, text] : failures) {
    auto status =
        compare_release_versions(installed, UpdateChannel::windowsStandalone, "when", release(latest, minimum));
    ASSERT_FALSE(status) << installed;
    EXPECT_EQ(status.error(), text);
  }
}

std::string manifest_text(const std::string& store_latest = "0.2.0", const std::string& macos_latest = "0.1.0",
                          const std::string& extra = "") {
  auto channel = [](const std::string& latest) {
    return R"({"latestVersion":")" + latest + R"(","minimumSupportedVersion":"0.1.0"})";
  };
  return R"({"schemaVersion":1,"publishedAt":"2026-12-01","channels":{"macos":)" + channel(macos_latest) +
         R"(,"windowsStore":)" + channel(store_latest) + R"(,"windowsStandalone":)" + channel("0.1.5") +
         R"(,"windowsStandaloneX86":)" + channel("0.1.0") + extra + "}}";
}

TEST(ReleaseManifest, EachChannelReadsItsOwnEntryAndOnlyItsVersionsMatter) {
  auto store = check_update_manifest("0.1.0", UpdateChannel::windowsStore, manifest_text());
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(to_json(*store).dump(),
            R"({"currentVersion":"0.1.0","latestVersion":"0.2.0","minimumSupportedVersion":"0.1.0",)"
            R"("channel":"windowsStore","updateAvailable":true,"updateRequired":false,"publishedAt":"2026-12-01"})");
  auto standalone = check_update_manifest("0.1.0", UpdateChannel::windowsStandalone, manifest_text("bad", "bad"));
  ASSERT_TRUE(standalone) << standalone.error();
  EXPECT_EQ(standalone->latest_version, "0.1.5");
  EXPECT_EQ(check_update_manifest("0.1.0", UpdateChannel::windowsStore, manifest_text("bad")).error(),
            "invalid latest version");
}

TEST(ReleaseManifest, StrictReadingRefusesUnknownMissingAndRepeatedKeys) {
  const std::string missing_x86 =
      R"({"schemaVersion":1,"publishedAt":"p","channels":{"macos":{"latestVersion":"1.0.0",)"
      R"("minimumSupportedVersion":"1.0.0"},"windowsStore":{"latestVersion":"1.0.0","minimumSupportedVersion":"1.0.0"},)"
      R"("windowsStandalone":{"latestVersion":"1.0.0","minimumSupportedVersion":"1.0.0"}}})";
  const std::pair<std::string, std::string> cases[] = {
      {manifest_text("0.2.0", "0.1.0", R"(,"linux":{})"),
       "invalid update information: unknown field `linux`, expected "
       "one of `macos`, `windowsStore`, `windowsStandalone`, "
       "`windowsStandaloneX86`"},
      {missing_x86, "invalid update information: missing field `windowsStandaloneX86`"},
      {R"({"schemaVersion":1,"schemaVersion":1,"publishedAt":"p","channels":{}})",
       "invalid update information: duplicate field `schemaVersion`"},
      {R"({"schemaVersion":256,"publishedAt":"p","channels":{}})",
       "invalid update information: invalid value: integer `256`, expected u8"},
      {R"({"schemaVersion":2,"publishedAt":"p","channels":)" + manifest_text().substr(manifest_text().find("{\"macos")),
       "unsupported update information version"},
      {"[1", "invalid update information: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto status = check_update_manifest("0.1.0", UpdateChannel::windowsStandalone, text);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(status.error().rfind(prefix, 0), 0u) << status.error();
  }
}

TEST(ReleaseManifest, PublicationDateIsOneToSixtyFourBytes) {
  auto with_date = [](const std::string& date) {
    std::string text = manifest_text();
    text.replace(text.find("2026-12-01"), 10, date);
    return check_update_manifest("0.1.0", UpdateChannel::windowsStandalone, text);
  };
  EXPECT_TRUE(with_date(std::string(64, 'x')));
  EXPECT_TRUE(with_date("\xc3\xa9"));
  EXPECT_EQ(with_date("").error(), "invalid update publication date");
  EXPECT_EQ(with_date(std::string(65, 'x')).error(), "invalid update publication date");
}

}  // namespace
}  // namespace korvanet::updates
