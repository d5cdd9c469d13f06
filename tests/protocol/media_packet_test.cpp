#include "protocol/media_packet.hpp"

#include <gtest/gtest.h>

#include <random>

namespace korvanet::server {
namespace {

namespace e = media_packet_error;

std::vector<std::uint8_t> header(std::uint8_t kind, std::uint8_t subtype, std::uint32_t length,
                                 std::uint64_t timestamp = 0) {
  MediaPacket p;
  p.kind = kind;
  p.subtype = subtype;
  p.payload_length = length;
  p.timestamp_us = timestamp;
  return encode_media_packet(p);  // header only: the payload is left out
}

TEST(MediaPacket, RoundTripsEveryField) {
  MediaPacket p;
  p.kind = 3;
  p.subtype = 1;
  p.flags = 5;
  p.payload = {1, 2, 3, 4, 5};
  p.payload_length = 5;
  p.sequence = 0xfffffffe;
  p.timestamp_us = 0x0102030405060708;
  const auto bytes = encode_media_packet(p);
  ASSERT_EQ(bytes.size(), 29u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "KVMP");
  EXPECT_EQ(bytes[16], 0x01);  // big-endian timestamp
  auto back = decode_media_packet(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, 3);
  EXPECT_EQ(back->subtype, 1);
  EXPECT_EQ(back->flags, 5);
  EXPECT_EQ(back->sequence, 0xfffffffeu);
  EXPECT_EQ(back->timestamp_us, 0x0102030405060708u);
  EXPECT_EQ(back->payload, p.payload);
  EXPECT_TRUE(back->is_key_frame());
}

TEST(MediaPacket, DecoderChecksInOrder) {
  auto short_magic = header(1, 0, 0);
  short_magic.resize(23);
  auto bad_magic = header(1, 0, 0);
  bad_magic[0] = 'X';
  auto short_bad_magic = bad_magic;
  short_bad_magic.resize(10);
  auto max_length = header(1, 0, 0xffffffff);

  auto err = [](const std::vector<std::uint8_t>& b) { return decode_media_packet(b).error(); };
  EXPECT_EQ(std::get<e::TooShort>(err(short_magic)).actual, 23u);
  EXPECT_EQ(std::get<e::TooShort>(err(short_bad_magic)).needed, 24u);
  EXPECT_EQ(std::get<e::BadMagic>(err(bad_magic)).magic, 0x58564D50u);
  EXPECT_EQ(std::get<e::UnsupportedKind>(err(header(7, 9, 0))).kind, 7);
  EXPECT_EQ(std::get<e::UnsupportedSubtype>(err(header(1, 5, 0))).subtype, 5);
  const auto incomplete = std::get<e::Incomplete>(err(max_length));
  EXPECT_EQ(incomplete.needed, 24ull + 0xffffffffull);
  EXPECT_EQ(incomplete.actual, 24u);
}

TEST(MediaPacket, EmptyPayloadUnusedKindsAndTrailingBytes) {
  EXPECT_TRUE(decode_media_packet(header(0, 0, 0)));
  EXPECT_TRUE(decode_media_packet(header(5, 4, 0)));
  auto trailing = header(2, 0, 2);
  trailing.insert(trailing.end(), {9, 8, 7, 6});
  auto p = decode_media_packet(trailing);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload, (std::vector<std::uint8_t>{9, 8}));
}

TEST(MediaPacket, DesktopAudioStaleness) {
  const std::uint64_t now = 10'000'000;
  EXPECT_FALSE(is_stale_media_packet(header(6, 0, 0, now - 60'000), now));
  EXPECT_TRUE(is_stale_media_packet(header(6, 0, 0, now - 60'001), now));
  EXPECT_FALSE(is_stale_media_packet(header(6, 0, 0, now + 5'000'000), now));  // future: age 0
  EXPECT_FALSE(is_stale_media_packet(header(3, 0, 0, 0), now));                // video is never stale
  EXPECT_FALSE(is_stale_media_packet(header(6, 5, 0, 0), now));
  EXPECT_FALSE(is_stale_media_packet(header(6, 0, 0, 1), 0));  // a clock before 1970 reads 0
  auto cut = header(6, 0, 0, 0);
  cut.resize(23);
  EXPECT_FALSE(is_stale_media_packet(cut, now));
}

// Seed replay: valid packets and deterministic mutations of them never crash the decoder, and
// whatever decodes re-encodes to its own prefix.
TEST(MediaPacket, SeedReplayOfMutatedPackets) {
  std::mt19937 rng(4177);
  std::vector<std::vector<std::uint8_t>> seeds = {header(0, 0, 0), header(6, 0, 3), header(3, 1, 1)};
  seeds[1].insert(seeds[1].end(), {1, 2, 3});
  seeds[2].push_back(42);
  for (int round = 0; round < 20000; ++round) {
    auto bytes = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      switch (rng() % 3) {
        case 0:
          if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          bytes.resize(rng() % (bytes.size() + 8));
          break;
        default:
          bytes.push_back(static_cast<std::uint8_t>(rng()));
      }
    }
    auto decoded = decode_media_packet(bytes);
    if (decoded) {
      const auto again = encode_media_packet(*decoded);
      ASSERT_LE(again.size(), bytes.size());
      ASSERT_TRUE(std::equal(again.begin(), again.end(), bytes.begin()));
    }
    (void)is_stale_media_packet(bytes, rng());
  }
}

}  // namespace
}  // namespace korvanet::server
