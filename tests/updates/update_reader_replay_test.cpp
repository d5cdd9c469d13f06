// Seed replay of the two readers of outside text behind the page's commands: the release manifest
// and the icon Base64. Deterministic corruptions of valid seeds must end in a result or one of the
// known sentences; under the sanitizers any memory fault fails the run.
#include <gtest/gtest.h>

#include <array>

#include "common/base64.hpp"
#include "support/json_mutation.hpp"
#include "updates/release_manifest.hpp"

namespace korvanet::updates {
namespace {

// Pieces of the format spliced into the seeds.
constexpr std::string_view kReaderPieces[] = {"{",
                                              "}",
                                              "[",
                                              "]",
                                              ",",
                                              ":",
                                              "\"",
                                              "\\",
                                              "1",
                                              "-",
                                              ".",
                                              "+",
                                              "=",
                                              "/",
                                              "\xff",
                                              "\n",
                                              "null",
                                              "256",
                                              "\"schemaVersion\":"};

struct Mutator : korvanet::testing::PieceMutator {
  Mutator() : PieceMutator(0x9E3779B97F4A7C15ull) {}
  std::string mutate(std::string text) { return PieceMutator::mutate(std::move(text), kReaderPieces); }
};

TEST(UpdateReaderReplay, CorruptManifestsAnswerAStatusOrAKnownSentence) {
  const std::string channel = R"({"latestVersion":"1.2.3-rc.1+b.7","minimumSupportedVersion":"1.0.0"})";
  const std::string seed = R"({"schemaVersion":1,"publishedAt":"2026-12-01","channels":{"macos":)" + channel +
                           R"(,"windowsStore":)" + channel + R"(,"windowsStandalone":)" + channel +
                           R"(,"windowsStandaloneX86":)" + channel + "}}";
  ASSERT_TRUE(check_update_manifest("1.0.0", UpdateChannel::windowsStandalone, seed));
  const std::array<std::string_view, 8> sentences = {"invalid update information: ",
                                                     "unsupported update information version",
                                                     "invalid update publication date",
                                                     "invalid installed version",
                                                     "invalid latest version",
                                                     "invalid minimum supported version",
                                                     "minimum supported version exceeds latest version",
                                                     "no release channel"};
  Mutator mutator;
  int answered = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mutator.mutate(seed);
    auto status =
        check_update_manifest("1.0.0", i % 2 ? UpdateChannel::windowsStore : UpdateChannel::windowsStandalone, text);
    if (status) {
      ++answered;
      EXPECT_LE(status->published_at.size(), 64u);
      continue;
    }
    bool known = false;
    for (auto sentence : sentences) known = known || status.error().starts_with(sentence);
    EXPECT_TRUE(known) << status.error();
  }
  EXPECT_GT(answered, 0);
}

TEST(UpdateReaderReplay, AnyBase64TextThatDecodesIsTheCanonicalEncodingOfItsBytes) {
  Mutator mutator;
  const std::string seed = base64_encode(std::string_view("\x89PNG\r\n\x1a\n a small picture, or so"));
  int decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = i % 3 == 0 ? seed.substr(0, mutator.next() % (seed.size() + 1)) : mutator.mutate(seed);
    auto bytes = base64_decode(text);
    if (!bytes) {
      EXPECT_FALSE(bytes.error().empty());
      continue;
    }
    ++decoded;
    EXPECT_EQ(base64_encode(*bytes), text);
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace korvanet::updates
