// Fast-lane datagrams: one small input record per UDP datagram, protected by the session's keys.
//
// Layout (offsets in bytes):
//   0  magic "SBT3" (AES-256-GCM) or "SBT4" (AES-256-CBC + HMAC-SHA-256)
//   4  version 1
//   5  kind: 1 contact, 2 move, 3 scroll, 7 system gesture (trackpad class), 8 controller,
//      9 second-screen touch ("SBT3" only)
//   6  session id, 16 bytes
//  22  counter, u64 little-endian, accepted at most once per kind class (replay window)
//  30  "SBT3": encrypted record + 16-byte GCM tag (56 bytes in all, 58 for kind 8);
//      "SBT4": one 16-byte CBC block (record + PKCS#7) + 16-byte truncated HMAC (62 bytes)
//
// "SBT3": nonce = nonce_prefix with its first byte XOR the request mask of the kind class, then
// the 8 counter bytes as sent; associated data = bytes 0..29.
// "SBT4": authentication key = HMAC(session key, kSbt4AuthenticationLabel); encryption key =
// HMAC(session key, kSbt4EncryptionLabel); MAC = HMAC(authentication key, bytes 0..45)[0..16];
// IV = HMAC(session key, kSbt4IvLabel | nonce_prefix | direction | class | counter bytes)[0..16].
//
// Acknowledgement (45 bytes): tag, version 1, session id, counter, then a 16-byte authenticator:
// "SBT3" the GCM tag over an empty plaintext with bytes 0..28 as associated data and the
// acknowledgement mask in the nonce; "SBT4" HMAC(authentication key, bytes 0..28)[0..16].
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "security/fast_lane.hpp"

namespace korvanet::security {

// Values shared with the device application; changing any of them breaks every device.
inline constexpr std::string_view kSbt4AuthenticationLabel = "korvanet sbt4 authentication";  // 28 bytes
inline constexpr std::string_view kSbt4EncryptionLabel = "korvanet sbt4 encryption";          // 24 bytes
inline constexpr std::string_view kSbt4IvLabel = "korvanet sbt4 iv";                          // 16 bytes
// XOR'ed into the first nonce-prefix byte; pairwise different, so no nonce serves two directions
// or two classes within one session.
inline constexpr std::uint8_t kTrackpadRequestMask = 0x01;
inline constexpr std::uint8_t kGamepadRequestMask = 0x02;
inline constexpr std::uint8_t kTouchRequestMask = 0x03;
inline constexpr std::uint8_t kTrackpadAckMask = 0x81;
inline constexpr std::uint8_t kGamepadAckMask = 0x82;
inline constexpr std::uint8_t kTouchAckMask = 0x83;
// The direction and class bytes of the "SBT4" IV input.
inline constexpr std::uint8_t kSbt4RequestDirection = 0x01;
inline constexpr std::uint8_t kSbt4TrackpadClass = 0x01;
inline constexpr std::uint8_t kSbt4GamepadClass = 0x02;

inline constexpr std::size_t kFastLaneHeaderSize = 30;
inline constexpr std::size_t kFastLaneAckSize = 45;
inline constexpr std::size_t kFastLaneMaxDatagramSize = 62;

enum class FastLaneSuite : std::uint8_t { gcm, cbc_hmac };  // "SBT3", "SBT4"
enum class FastLaneClass : std::uint8_t { trackpad, gamepad, touch };

using FastLaneAck = std::array<std::uint8_t, kFastLaneAckSize>;

struct VerifiedFastLaneDatagram {
  std::string owner_token;
  FastLaneAck ack{};
  nlohmann::json message;  // "trackpad.event", "gamepad.state" or "touch.input"
};

// The class of a valid kind (1, 2, 3, 7, 8, 9), else none.
std::optional<FastLaneClass> fast_lane_kind_class(std::uint8_t kind);
std::uint8_t fast_lane_request_mask(FastLaneClass kind_class);
std::uint8_t fast_lane_ack_mask(FastLaneClass kind_class);

// Checks one received datagram completely: format, session, authenticity, replay, record. None
// when it is rejected (silently: the caller sends nothing); the error only for a poisoned lock.
// Holds "fast lane lock" for the whole check.
Result<std::optional<VerifiedFastLaneDatagram>> verify_fast_lane_datagram(SharedFastLaneTable& table,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          FastLaneTime now = FastLaneClock::now());
// The same on a table the caller has locked.
std::optional<VerifiedFastLaneDatagram> verify_fast_lane_datagram(FastLaneTable& table,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  FastLaneTime now);

// Accepts a counter at most once and moves the window; a rejected counter leaves it unchanged.
bool slide_replay_window(ReplayWindow& window, std::uint64_t counter);

// The acknowledgement of an accepted datagram of `kind` (already checked) under `suite`.
std::optional<FastLaneAck> build_fast_lane_ack(const FastLaneSession& session, const FastLaneSessionId& session_id,
                                               std::uint64_t counter, std::uint8_t kind, FastLaneSuite suite);

// Names of the set bits of the controller's button field, in ascending bit order.
nlohmann::json gamepad_button_names(std::uint16_t buttons);

// HMAC-SHA-256 of the concatenated parts; none only when the library fails.
std::optional<std::array<std::uint8_t, 32>> hmac_sha256(std::span<const std::uint8_t> key,
                                                        std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace korvanet::security
