// The device side of the fast lane, for tests and benchmarks: builds "SBT3" and "SBT4" datagrams
// from a raw record (any length up to 15 bytes for "SBT4"), so that malformed records can be sent too.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "security/fast_lane.hpp"
#include "security/fast_lane_datagram.hpp"

namespace korvanet::fast_lane_sender {

using Record = std::vector<std::uint8_t>;

struct SenderSession {
  security::FastLaneSessionId id{};
  security::FastLaneKey key{};
  security::FastLaneNoncePrefix prefix{};
};

inline SenderSession fixed_sender_session(std::uint8_t seed) {
  SenderSession s;
  for (std::size_t i = 0; i < s.id.size(); ++i) s.id[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < s.key.size(); ++i) s.key[i] = static_cast<std::uint8_t>(0xA0 + seed + 3 * i);
  for (std::size_t i = 0; i < s.prefix.size(); ++i) s.prefix[i] = static_cast<std::uint8_t>(0x50 + seed + i);
  return s;
}

inline void put_u16(Record& r, std::uint16_t v) {
  r.push_back(static_cast<std::uint8_t>(v));
  r.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_f32(Record& r, float f) {
  const auto v = std::bit_cast<std::uint32_t>(f);
  for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// x f32, y f32, a u8, b u8: trackpad kinds and (pressure, action) the touch kind.
inline Record pointer_record(float x, float y, std::uint8_t a, std::uint8_t b) {
  Record r;
  put_f32(r, x);
  put_f32(r, y);
  r.push_back(a);
  r.push_back(b);
  return r;
}

inline Record gamepad_record(std::uint16_t buttons, std::int16_t lx, std::int16_t ly, std::int16_t rx, std::int16_t ry,
                             std::uint8_t lt, std::uint8_t rt) {
  Record r;
  put_u16(r, buttons);
  for (std::int16_t axis : {lx, ly, rx, ry}) put_u16(r, std::bit_cast<std::uint16_t>(axis));
  r.push_back(lt);
  r.push_back(rt);
  return r;
}

inline std::vector<std::uint8_t> datagram_header(const char* magic, std::uint8_t kind, const SenderSession& s,
                                                 std::uint64_t counter) {
  std::vector<std::uint8_t> d(magic, magic + 4);
  d.push_back(1);
  d.push_back(kind);
  d.insert(d.end(), s.id.begin(), s.id.end());
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  return d;
}

inline void check(int ok) {
  if (ok != 1) throw std::runtime_error("OpenSSL failed in the test sender");
}

inline std::vector<std::uint8_t> seal_sbt3(const SenderSession& s, std::uint8_t kind, std::uint64_t counter,
                                           const Record& record) {
  auto d = datagram_header("SBT3", kind, s, counter);
  const auto kind_class = security::fast_lane_kind_class(kind).value_or(security::FastLaneClass::trackpad);
  std::array<std::uint8_t, 12> nonce{};
  std::copy(s.prefix.begin(), s.prefix.end(), nonce.begin());
  nonce[0] ^= security::fast_lane_request_mask(kind_class);
  std::copy(d.begin() + 22, d.begin() + 30, nonce.begin() + 4);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(record.size() + 16);
  int n = 0;
  check(EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), s.key.data(), nonce.data(), nullptr));
  check(EVP_EncryptUpdate(ctx, nullptr, &n, d.data(), 30));
  check(EVP_EncryptUpdate(ctx, out.data(), &n, record.data(), static_cast<int>(record.size())));
  check(EVP_EncryptFinal_ex(ctx, out.data() + n, &n));
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + record.size()));
  EVP_CIPHER_CTX_free(ctx);
  d.insert(d.end(), out.begin(), out.end());
  return d;
}

inline std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// `padding` overrides the PKCS#7 bytes when given (to send bad padding).
inline std::vector<std::uint8_t> seal_sbt4(const SenderSession& s, std::uint8_t kind, std::uint64_t counter,
                                           const Record& record, std::optional<std::uint8_t> padding = std::nullopt) {
  using namespace security;
  auto d = datagram_header("SBT4", kind, s, counter);
  const auto auth_key = hmac_sha256(s.key, {label_bytes(kSbt4AuthenticationLabel)}).value();
  const auto enc_key = hmac_sha256(s.key, {label_bytes(kSbt4EncryptionLabel)}).value();
  const std::uint8_t direction = kSbt4RequestDirection;
  const std::uint8_t class_byte = kind == 8 ? kSbt4GamepadClass : kSbt4TrackpadClass;
  const auto iv = hmac_sha256(s.key, {label_bytes(kSbt4IvLabel),
                                      s.prefix,
                                      {&direction, 1},
                                      {&class_byte, 1},
                                      std::span<const std::uint8_t>(d.data() + 22, 8)})
                      .value();
  std::array<std::uint8_t, 16> block{};
  std::copy(record.begin(), record.end(), block.begin());
  const auto pad = static_cast<std::uint8_t>(16 - record.size());
  for (std::size_t i = record.size(); i < 16; ++i) block[i] = padding.value_or(pad);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 16> out{};
  int n = 0;
  check(EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), enc_key.data(), iv.data(), nullptr));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  check(EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), 16));
  EVP_CIPHER_CTX_free(ctx);
  d.insert(d.end(), out.begin(), out.end());
  const auto mac = hmac_sha256(auth_key, {d}).value();
  d.insert(d.end(), mac.begin(), mac.begin() + 16);
  return d;
}

inline std::vector<std::uint8_t> seal(security::FastLaneSuite suite, const SenderSession& s, std::uint8_t kind,
                                      std::uint64_t counter, const Record& record) {
  return suite == security::FastLaneSuite::gcm ? seal_sbt3(s, kind, counter, record)
                                               : seal_sbt4(s, kind, counter, record);
}

// The server-side entry for the sender's session.
inline security::FastLaneSession server_session(const SenderSession& s, std::string owner, std::string connection,
                                                security::FastLaneTime expires_at) {
  return security::make_fast_lane_session(s.id, s.key, s.prefix, std::move(owner), std::move(connection), expires_at);
}

}  // namespace korvanet::fast_lane_sender
