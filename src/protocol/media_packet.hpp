// The binary media packet: a 24-byte big-endian header ("KVMP", kind, subtype, flags, payload
// length, sequence, timestamp in microseconds since 1970) followed by the payload.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

namespace korvanet::server {

inline constexpr std::size_t kMediaHeaderSize = 24;
inline constexpr std::uint32_t kMediaMagic = 0x4B564D50;  // "KVMP"

enum class StreamKind : std::uint8_t {
  none = 0,
  camera_video = 1,
  microphone_audio = 2,
  second_screen_video = 3,
  second_screen_touch = 4,
  reserved = 5,
  desktop_audio = 6,
};

struct MediaPacket {
  std::uint32_t magic = kMediaMagic;
  std::uint8_t kind = 0;
  std::uint8_t subtype = 0;
  std::uint16_t flags = 0;
  std::uint32_t payload_length = 0;
  std::uint32_t sequence = 0;
  std::uint64_t timestamp_us = 0;
  std::vector<std::uint8_t> payload;

  // Second-screen video with subtype 1 or flag bit 0.
  bool is_key_frame() const { return kind == 3 && (subtype == 1 || (flags & 1) != 0); }
};

namespace media_packet_error {
struct TooShort {
  std::size_t needed;
  std::size_t actual;
};
struct BadMagic {
  std::uint32_t magic;
};
struct UnsupportedKind {
  std::uint8_t kind;
};
struct UnsupportedSubtype {
  std::uint8_t subtype;
};
struct Incomplete {
  std::uint64_t needed;
  std::size_t actual;
};
}  // namespace media_packet_error

using MediaPacketError =
    std::variant<media_packet_error::TooShort, media_packet_error::BadMagic, media_packet_error::UnsupportedKind,
                 media_packet_error::UnsupportedSubtype, media_packet_error::Incomplete>;

// Exactly 24 + payload bytes, in one allocation.
std::vector<std::uint8_t> encode_media_packet(const MediaPacket& packet);

// Checks in order: length, magic, kind, subtype, completeness; bytes after the payload are ignored.
std::expected<MediaPacket, MediaPacketError> decode_media_packet(std::span<const std::uint8_t> bytes);

// The wall clock in microseconds since 1970 (0 before 1970).
std::uint64_t media_clock_us();

// Desktop audio older than 60,000 microseconds is stale; only a packet of at least 24 bytes with the
// magic, kind 6 and subtype at most 4 can be; a future timestamp counts as age 0.
bool is_stale_media_packet(std::span<const std::uint8_t> bytes, std::uint64_t now_us = media_clock_us());

}  // namespace korvanet::server
