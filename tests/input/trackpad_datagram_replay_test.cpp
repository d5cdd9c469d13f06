// Seeded replay of corrupted trackpad datagrams through both decoders: nothing crashes or trips the
// sanitizers, and whatever decodes keeps the promises the listener relies on.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "input/trackpad_datagram.hpp"
#include "input/trackpad_event.hpp"
#include "sbt2_builder.hpp"

namespace korvanet::input {
namespace {

using korvanet::testing::bytes_of;
using korvanet::testing::sbt2;
using nlohmann::json;

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint8_t kind = 1; kind <= 7; ++kind) {
    out.push_back(sbt2(
        {.kind = kind, .seq = 42, .dx = -3.5f, .dy = 9999.f, .count = 1, .choice = 1, .token = std::string(64, 'a')}));
  }
  out.push_back(sbt2({.kind = 3, .dx = 10000.f, .choice = 2, .token = "\xc3\xa9t\xe2\x82\xac"}));
  out.push_back(sbt2({.kind = 2, .token = std::string(255, 'k')}));
  for (const char* text : {
           R"({"type":"trackpad.event","token":"tok","event":"move","dx":1.5,"dy":-2,"seq":3,"dt":0.01})",
           R"({"type":"trackpad.event","token":"tok","event":"scroll","dx":0,"dy":1,"natural":false})",
           R"({"type":"trackpad.event","token":"tok","event":"contact","active":true,"fingers":2,"dx":0,"dy":0})",
           R"({"type":"trackpad.event","token":"tok","event":"button","button":"right","active":true})",
           R"({"type":"trackpad.event","token":"tok","event":"system_gesture","gesture":"space_left"})",
           R"({"type":"trackpad.mode","token":"tok","active":true})",
       }) {
    out.push_back(bytes_of(text));
  }
  return out;
}

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes, std::mt19937_64& rng) {
  static const std::uint8_t interesting[] = {0x00, 0x01, 0x02, 0x05, 0x06, 0x07, 0x08, 0x7f, 0x80,
                                             0xc3, 0xff, '"',  '{',  '}',  ':',  ',',  '[',  '\\'};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 7) {
      case 0:
        if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!bytes.empty()) bytes[rng() % bytes.size()] = interesting[rng() % std::size(interesting)];
        break;
      case 2:
        if (!bytes.empty()) bytes.resize(rng() % bytes.size());
        break;
      case 3:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.empty() ? 0 : rng() % bytes.size()),
                     interesting[rng() % std::size(interesting)]);
        break;
      case 4:
        if (bytes.size() > 24) bytes[24] = static_cast<std::uint8_t>(rng());  // the token length
        break;
      case 5: {
        // A member nested around the limit of the JSON readers, or far past it.
        static const std::size_t levels[] = {127, 128, 129, 16384};
        const std::size_t n = levels[rng() % std::size(levels)];
        std::string deep = "\"deep\":" + std::string(n, '[') + (rng() % 2 ? std::string(n, ']') : "") + ",";
        const auto at = bytes.empty() || bytes[0] != '{' ? 0 : 1;
        bytes.insert(bytes.begin() + at, deep.begin(), deep.end());
        break;
      }
      default:
        if (bytes.size() > 21) {  // a delta word: NaN, infinity, a huge or subnormal value
          static const std::uint32_t words[] = {0x7fc00000u, 0x7f800000u, 0xff800000u, 0x461c4001u, 0x00000001u};
          const std::uint32_t w = words[rng() % std::size(words)];
          const std::size_t at = rng() % 2 ? 14 : 18;
          for (int b = 0; b < 4; ++b) bytes[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(w >> (8 * b));
        }
        break;
    }
  }
  return bytes;
}

void check_promises(const std::vector<std::uint8_t>& bytes, const DecodedTrackpadDatagram& d) {
  ASSERT_GE(d.token.size(), 1u);
  ASSERT_LE(d.token.size(), 255u);
  ASSERT_TRUE(d.message.is_object());
  const auto& type = d.message.at("type");
  ASSERT_TRUE(type == "trackpad.mode" || type == "trackpad.event");
  for (const char* key : {"dx", "dy"}) {
    if (d.message.contains(key) && d.message.at(key).is_number()) {
      const double v = d.message.at(key).get<double>();
      ASSERT_TRUE(std::isfinite(v) && std::abs(v) <= 10000.0);
    }
  }
  const bool binary = bytes.size() >= 4 && bytes[0] == 'S' && bytes[1] == 'B' && bytes[2] == 'T' && bytes[3] == '2';
  if (binary) {
    ASSERT_EQ(bytes.size(), 25u + d.token.size());
    // Every binary message is one the event reader takes.
    if (type == "trackpad.event") {
      ASSERT_TRUE(read_trackpad_event(d.message)) << d.message.dump();
    }
  } else {
    ASSERT_TRUE(validate_trackpad_message(d.message));
    ASSERT_EQ(d.message.at("token"), d.token);
  }
}

TEST(TrackpadDatagramReplay, CorruptedDatagramsNeverBreakTheDecoders) {
  std::mt19937_64 rng(0x5b72d1a9u);
  const auto corpus = seeds();
  std::size_t decoded = 0;
  constexpr int kRounds = 40000;
  for (int round = 0; round < kRounds; ++round) {
    const auto bytes = mutate(corpus[rng() % corpus.size()], rng);
    const auto result = decode_trackpad_datagram(bytes);
    if (!result) continue;
    ++decoded;
    check_promises(bytes, *result);
    if (::testing::Test::HasFatalFailure()) FAIL() << "round " << round;
  }
  // The corpus keeps many mutants decodable, so the checks above are exercised.
  EXPECT_GT(decoded, kRounds / 50u);
}

TEST(TrackpadDatagramReplay, EverySeedDecodes) {
  for (const auto& seed : seeds()) {
    const auto result = decode_trackpad_datagram(seed);
    ASSERT_TRUE(result);
    check_promises(seed, *result);
  }
}

}  // namespace
}  // namespace korvanet::input
