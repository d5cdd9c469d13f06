// Trackpad datagrams as phones send them to UDP port N + 1: the fixed binary form (magic "SBT2")
// or one JSON object with "type" and "token". Each carries the sender's bearer token and one
// "trackpad.mode" or "trackpad.event" message; decoding checks the format only, not the token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "input/trackpad_event.hpp"

namespace korvanet::input {

// The binary form, all fields little-endian, no padding:
//   0 "SBT2" | 4 version u8 (1) | 5 kind u8 (1..7) | 6 seq u64 | 14 dx f32 | 18 dy f32 |
//   22 count u8 (0..5) | 23 choice u8 (0..2) | 24 tokenLength u8 (1..255) | 25 token (UTF-8)
// The datagram is exactly 25 + tokenLength bytes. dx and dy must be finite and at most 10000 in
// absolute value whatever the kind.
struct Sbt2Datagram {
  static constexpr std::size_t kHeaderSize = 25;
  static constexpr std::uint8_t kVersion = 1;
};

inline constexpr double kTrackpadDatagramMaxDelta = 10000.0;
// The acknowledgement sent for a datagram of a paired device.
inline constexpr std::array<unsigned char, 4> kTrackpadDatagramAck = {'S', 'B', 'T', 'A'};

struct DecodedTrackpadDatagram {
  std::string token;
  nlohmann::json message;  // {"type": "trackpad.mode" | "trackpad.event", ...}
};

// A binary datagram read straight into the worker's event record: no JSON object, and the token
// is a view into the datagram's bytes. `mode` is set for a mode switch (its "active"), which
// carries no event.
struct Sbt2Record {
  std::string_view token;
  std::optional<bool> mode;
  TrackpadEvent event;
};

// Whether the bytes claim the binary form (they begin with "SBT2").
bool is_sbt2_datagram(std::span<const std::uint8_t> bytes);
// The same checks as decode_sbt2_datagram, and the same event its message reads as; allocates nothing.
std::optional<Sbt2Record> decode_sbt2_record(std::span<const std::uint8_t> bytes);

// Binary when the bytes begin with "SBT2", JSON otherwise; none for anything malformed.
std::optional<DecodedTrackpadDatagram> decode_trackpad_datagram(std::span<const std::uint8_t> bytes);
std::optional<DecodedTrackpadDatagram> decode_sbt2_datagram(std::span<const std::uint8_t> bytes);

// The looser check that JSON datagrams pass before their message is applied; the event reader
// refuses the rest later.
bool validate_trackpad_message(const nlohmann::json& message);

}  // namespace korvanet::input
