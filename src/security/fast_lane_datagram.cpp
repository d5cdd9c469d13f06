#include "security/fast_lane_datagram.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace korvanet::security {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Fetched once per process; contexts are kept per thread so a datagram costs no allocation.
const EVP_CIPHER* fetched_cipher(const char* name) {
  // A failed fetch stays null and makes every use fail, which rejects the datagram.
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = fetched_cipher("AES-256-GCM");
  return cipher;
}
const EVP_CIPHER* aes_256_cbc() {
  static const EVP_CIPHER* cipher = fetched_cipher("AES-256-CBC");
  return cipher;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The first use binds the cipher; later uses only set key and IV, which spares the provider's setup.
const EVP_CIPHER* cipher_to_bind(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher) {
  return EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr ? cipher : nullptr;
}

EVP_CIPHER_CTX* gcm_context() {
  thread_local CipherContext ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}
EVP_CIPHER_CTX* cbc_context() {
  thread_local CipherContext ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

EVP_MAC_CTX* new_hmac_sha256_context() {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (ctx == nullptr) return nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}
EVP_MAC_CTX* hmac_context() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx(new_hmac_sha256_context());
  return ctx.get();
}

using Nonce = std::array<std::uint8_t, 12>;
using Tag = std::array<std::uint8_t, 16>;

Nonce gcm_nonce(const FastLaneNoncePrefix& prefix, std::uint8_t mask, Bytes counter_bytes) {
  Nonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  nonce[0] ^= mask;
  std::copy(counter_bytes.begin(), counter_bytes.end(), nonce.begin() + 4);
  return nonce;
}

// Opens `ciphertext` into `out` (same length); false on a failed tag check or library failure.
bool gcm_open(const FastLaneKey& key, const Nonce& nonce, Bytes aad, Bytes ciphertext, const Tag& expected_tag,
              std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = gcm_context();
  if (ctx == nullptr || aes_256_gcm() == nullptr) return false;
  if (EVP_DecryptInit_ex2(ctx, cipher_to_bind(ctx, aes_256_gcm()), key.data(), nonce.data(), nullptr) != 1)
    return false;
  int length = 0;
  if (EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(ctx, out, &length, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) return false;
  Tag tag = expected_tag;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, out + length, &length) == 1;
}

// The GCM tag of an empty plaintext under `aad`.
std::optional<Tag> gcm_tag_of_empty(const FastLaneKey& key, const Nonce& nonce, Bytes aad) {
  EVP_CIPHER_CTX* ctx = gcm_context();
  if (ctx == nullptr || aes_256_gcm() == nullptr) return std::nullopt;
  if (EVP_EncryptInit_ex2(ctx, cipher_to_bind(ctx, aes_256_gcm()), key.data(), nonce.data(), nullptr) != 1)
    return std::nullopt;
  int length = 0;
  if (EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) return std::nullopt;
  std::uint8_t none[16];
  if (EVP_EncryptFinal_ex(ctx, none, &length) != 1) return std::nullopt;
  Tag tag{};
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return std::nullopt;
  }
  return tag;
}

bool cbc_decrypt_block(const FastLaneKey& key, const std::uint8_t* iv, Bytes block, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = cbc_context();
  if (ctx == nullptr || aes_256_cbc() == nullptr) return false;
  if (EVP_DecryptInit_ex2(ctx, cipher_to_bind(ctx, aes_256_cbc()), key.data(), iv, nullptr) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx, 0);  // PKCS#7 is checked by the caller
  int length = 0;
  if (EVP_DecryptUpdate(ctx, out, &length, block.data(), static_cast<int>(block.size())) != 1) return false;
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, out + length, &tail) != 1) return false;
  return static_cast<std::size_t>(length + tail) == block.size();
}

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::int16_t read_i16(const std::uint8_t* p) { return std::bit_cast<std::int16_t>(read_u16(p)); }
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t read_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(read_u32(p)) | (static_cast<std::uint64_t>(read_u32(p + 4)) << 32);
}
double read_f32(const std::uint8_t* p) { return static_cast<double>(std::bit_cast<float>(read_u32(p))); }

bool within_trackpad_range(double v) { return std::isfinite(v) && std::fabs(v) <= 10000.0; }
bool within_unit_range(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

double axis_value(std::int16_t v) { return v < 0 ? v / 32768.0 : v / 32767.0; }

std::optional<nlohmann::json> decode_trackpad(std::uint8_t kind, const std::uint8_t* r, std::uint64_t seq) {
  const double x = read_f32(r);
  const double y = read_f32(r + 4);
  const std::uint8_t a = r[8];
  const std::uint8_t b = r[9];
  if (b > 2 || (b != 0 && kind != 3)) return std::nullopt;
  if (!within_trackpad_range(x) || !within_trackpad_range(y)) return std::nullopt;
  nlohmann::json message = {{"type", "trackpad.event"}, {"seq", seq}};
  switch (kind) {
    case 1:
      message["event"] = "contact";
      message["active"] = a != 0;
      message["fingers"] = a;
      message["dx"] = x;
      message["dy"] = y;
      break;
    case 2:
      message["event"] = "move";
      message["dx"] = x;
      message["dy"] = y;
      message["fingers"] = a;
      message["natural"] = nullptr;
      break;
    case 3:
      message["event"] = "scroll";
      message["dx"] = x;
      message["dy"] = y;
      message["fingers"] = a;
      message["natural"] = b == 1 ? nlohmann::json(true) : b == 2 ? nlohmann::json(false) : nlohmann::json(nullptr);
      break;
    default:  // 7; negative zero is not less than 0
      message["event"] = "system_gesture";
      message["gesture"] = x < 0 ? "space_left" : "space_right";
      break;
  }
  return message;
}

nlohmann::json decode_gamepad(const std::uint8_t* r, std::uint64_t seq) {
  return {{"type", "gamepad.state"},
          {"seq", seq},
          {"buttons", gamepad_button_names(read_u16(r))},
          {"leftX", axis_value(read_i16(r + 2))},
          {"leftY", axis_value(read_i16(r + 4))},
          {"rightX", axis_value(read_i16(r + 6))},
          {"rightY", axis_value(read_i16(r + 8))},
          {"leftTrigger", r[10] / 255.0},
          {"rightTrigger", r[11] / 255.0}};
}

std::optional<nlohmann::json> decode_touch(const std::uint8_t* r, std::uint64_t seq) {
  static constexpr const char* kActions[] = {"down", "move", "up", "cancel"};
  const double x = read_f32(r);
  const double y = read_f32(r + 4);
  const std::uint8_t pressure = r[8];
  const std::uint8_t action = r[9];
  if (action > 3 || !within_unit_range(x) || !within_unit_range(y)) return std::nullopt;
  return nlohmann::json{
      {"type", "touch.input"},
      {"action", kActions[action]},
      {"seq", seq},
      {"touches", nlohmann::json::array({{{"id", 0}, {"x", x}, {"y", y}, {"pressure", pressure / 255.0}}})}};
}

std::optional<nlohmann::json> decode_record(std::uint8_t kind, const std::uint8_t* record, std::uint64_t seq) {
  if (kind == 8) return decode_gamepad(record, seq);
  if (kind == 9) return decode_touch(record, seq);
  return decode_trackpad(kind, record, seq);
}

struct Header {
  FastLaneSuite suite;
  std::uint8_t kind;
  FastLaneClass kind_class;
};

// Step one: everything that can be judged without the session.
std::optional<Header> check_header(Bytes bytes) {
  if (bytes.size() < 46 || bytes[4] != 1) return std::nullopt;
  FastLaneSuite suite;
  if (std::memcmp(bytes.data(), "SBT3", 4) == 0) {
    suite = FastLaneSuite::gcm;
  } else if (std::memcmp(bytes.data(), "SBT4", 4) == 0) {
    suite = FastLaneSuite::cbc_hmac;
  } else {
    return std::nullopt;
  }
  const std::uint8_t kind = bytes[5];
  const auto kind_class = fast_lane_kind_class(kind);
  if (!kind_class) return std::nullopt;
  if (suite == FastLaneSuite::cbc_hmac && kind == 9) return std::nullopt;
  const std::size_t expected = suite == FastLaneSuite::cbc_hmac ? 62 : kind == 8 ? 58 : 56;
  if (bytes.size() != expected) return std::nullopt;
  return Header{suite, kind, *kind_class};
}

ReplayWindow& window_of(FastLaneSession& session, FastLaneClass kind_class) {
  switch (kind_class) {
    case FastLaneClass::trackpad:
      return session.trackpad_window;
    case FastLaneClass::gamepad:
      return session.gamepad_window;
    case FastLaneClass::touch:
      break;
  }
  return session.touch_window;
}

Bytes text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::optional<VerifiedFastLaneDatagram> verify_checked(FastLaneTable& table, const Header& header, Bytes bytes,
                                                       FastLaneTime now) {
  table.remove_expired(now);
  FastLaneSessionId id{};
  std::copy_n(bytes.begin() + 6, id.size(), id.begin());
  FastLaneSession* session = table.find(id);
  if (session == nullptr) return std::nullopt;

  const Bytes counter_bytes = bytes.subspan(22, 8);
  const std::uint64_t counter = read_u64(counter_bytes.data());
  std::array<std::uint8_t, 16> record{};
  std::size_t record_size = 0;

  if (header.suite == FastLaneSuite::gcm) {
    const Bytes sealed = bytes.subspan(kFastLaneHeaderSize, bytes.size() - kFastLaneHeaderSize - 16);
    Tag tag{};
    std::copy_n(bytes.end() - 16, tag.size(), tag.begin());
    const Nonce nonce = gcm_nonce(session->nonce_prefix, fast_lane_request_mask(header.kind_class), counter_bytes);
    if (!gcm_open(session->session_key, nonce, bytes.first(kFastLaneHeaderSize), sealed, tag, record.data())) {
      return std::nullopt;
    }
    record_size = sealed.size();
  } else {
    const auto mac = hmac_sha256(session->authentication_key, {bytes.first(46)});
    if (!mac || CRYPTO_memcmp(mac->data(), bytes.data() + 46, 16) != 0) return std::nullopt;
    const std::uint8_t direction = kSbt4RequestDirection;
    const std::uint8_t class_byte =
        header.kind_class == FastLaneClass::gamepad ? kSbt4GamepadClass : kSbt4TrackpadClass;
    const auto iv = hmac_sha256(session->session_key, {text_bytes(kSbt4IvLabel), session->nonce_prefix,
                                                       Bytes(&direction, 1), Bytes(&class_byte, 1), counter_bytes});
    if (!iv) return std::nullopt;
    if (!cbc_decrypt_block(session->encryption_key, iv->data(), bytes.subspan(kFastLaneHeaderSize, 16),
                           record.data())) {
      return std::nullopt;
    }
    const std::uint8_t pad = record[15];
    if (pad < 1 || pad > 16) return std::nullopt;
    for (std::size_t i = 16 - pad; i < 16; ++i) {
      if (record[i] != pad) return std::nullopt;
    }
    record_size = 16 - pad;
  }

  if (record_size != (header.kind == 8 ? 12u : 10u)) return std::nullopt;
  if (!slide_replay_window(window_of(*session, header.kind_class), counter)) return std::nullopt;
  auto ack = build_fast_lane_ack(*session, id, counter, header.kind, header.suite);
  if (!ack) return std::nullopt;
  // A record out of range is dropped unanswered; its counter stays used.
  auto message = decode_record(header.kind, record.data(), counter);
  if (!message) return std::nullopt;
  return VerifiedFastLaneDatagram{session->owner_token, *ack, std::move(*message)};
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> hmac_sha256(std::span<const std::uint8_t> key,
                                                        std::initializer_list<std::span<const std::uint8_t>> parts) {
  EVP_MAC_CTX* ctx = hmac_context();
  if (ctx == nullptr) return std::nullopt;
  if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1) return std::nullopt;
  for (const auto& part : parts) {
    if (EVP_MAC_update(ctx, part.data(), part.size()) != 1) return std::nullopt;
  }
  std::array<std::uint8_t, 32> out{};
  std::size_t length = 0;
  if (EVP_MAC_final(ctx, out.data(), &length, out.size()) != 1 || length != out.size()) return std::nullopt;
  return out;
}

std::optional<FastLaneClass> fast_lane_kind_class(std::uint8_t kind) {
  switch (kind) {
    case 1:
    case 2:
    case 3:
    case 7:
      return FastLaneClass::trackpad;
    case 8:
      return FastLaneClass::gamepad;
    case 9:
      return FastLaneClass::touch;
    default:
      return std::nullopt;
  }
}

std::uint8_t fast_lane_request_mask(FastLaneClass kind_class) {
  switch (kind_class) {
    case FastLaneClass::trackpad:
      return kTrackpadRequestMask;
    case FastLaneClass::gamepad:
      return kGamepadRequestMask;
    case FastLaneClass::touch:
      break;
  }
  return kTouchRequestMask;
}

std::uint8_t fast_lane_ack_mask(FastLaneClass kind_class) {
  switch (kind_class) {
    case FastLaneClass::trackpad:
      return kTrackpadAckMask;
    case FastLaneClass::gamepad:
      return kGamepadAckMask;
    case FastLaneClass::touch:
      break;
  }
  return kTouchAckMask;
}

bool slide_replay_window(ReplayWindow& window, std::uint64_t counter) {
  if (counter > window.highest) {
    const std::uint64_t shift = counter - window.highest;
    window.seen = shift < 64 ? (window.seen << shift) | 1u : 1u;
    window.highest = counter;
    return true;
  }
  const std::uint64_t age = window.highest - counter;
  if (age >= 64) return false;
  const std::uint64_t bit = std::uint64_t{1} << age;
  if ((window.seen & bit) != 0) return false;
  window.seen |= bit;
  return true;
}

std::optional<FastLaneAck> build_fast_lane_ack(const FastLaneSession& session, const FastLaneSessionId& session_id,
                                               std::uint64_t counter, std::uint8_t kind, FastLaneSuite suite) {
  const auto kind_class = fast_lane_kind_class(kind);
  if (!kind_class || (suite == FastLaneSuite::cbc_hmac && *kind_class == FastLaneClass::touch)) return std::nullopt;
  const bool gcm = suite == FastLaneSuite::gcm;
  const char* tag_text = *kind_class == FastLaneClass::touch     ? "SBT5"
                         : *kind_class == FastLaneClass::gamepad ? (gcm ? "SBG3" : "SBG4")
                                                                 : (gcm ? "SBA3" : "SBA4");
  FastLaneAck ack{};
  std::memcpy(ack.data(), tag_text, 4);
  ack[4] = 1;
  std::copy(session_id.begin(), session_id.end(), ack.begin() + 5);
  for (std::size_t i = 0; i < 8; ++i) ack[21 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  const Bytes signed_part(ack.data(), 29);
  if (gcm) {
    const Nonce nonce = gcm_nonce(session.nonce_prefix, fast_lane_ack_mask(*kind_class), signed_part.subspan(21, 8));
    const auto tag = gcm_tag_of_empty(session.session_key, nonce, signed_part);
    if (!tag) return std::nullopt;
    std::copy(tag->begin(), tag->end(), ack.begin() + 29);
  } else {
    const auto mac = hmac_sha256(session.authentication_key, {signed_part});
    if (!mac) return std::nullopt;
    std::copy_n(mac->begin(), 16, ack.begin() + 29);
  }
  return ack;
}

nlohmann::json gamepad_button_names(std::uint16_t buttons) {
  static constexpr const char* kNames[16] = {
      "dpad_up",     "dpad_down",    "dpad_left", "dpad_right", "start", "back", "left_stick", "right_stick",
      "left_bumper", "right_bumper", "guide",     "reserved",   "a",     "b",    "x",          "y"};
  nlohmann::json names = nlohmann::json::array();
  for (unsigned bit = 0; bit < 16; ++bit) {
    if ((buttons >> bit) & 1u) names.push_back(kNames[bit]);
  }
  return names;
}

std::optional<VerifiedFastLaneDatagram> verify_fast_lane_datagram(FastLaneTable& table,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  FastLaneTime now) {
  const auto header = check_header(bytes);
  if (!header) return std::nullopt;
  return verify_checked(table, *header, bytes, now);
}

Result<std::optional<VerifiedFastLaneDatagram>> verify_fast_lane_datagram(SharedFastLaneTable& table,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          FastLaneTime now) {
  const auto header = check_header(bytes);
  if (!header) return std::optional<VerifiedFastLaneDatagram>{};
  auto guard = table.lock();
  if (!guard) return fail(guard.error());
  return verify_checked(**guard, *header, bytes, now);
}

}  // namespace korvanet::security
