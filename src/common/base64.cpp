#include "common/base64.hpp"

#include <array>

namespace korvanet {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decode_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = decode_table();

std::string symbol_text(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x21 && byte <= 0x7E) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 >= text.size();
    const std::size_t end = std::min(text.size(), i + 4);
    // Padding only closes the last group: one "=" after three symbols or two after two.
    std::size_t symbols = end - i;
    if (last && symbols == 4 && text[i + 3] == '=') symbols = text[i + 2] == '=' ? 2 : 3;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < symbols; ++k) {
      const char c = text[i + k];
      const std::int8_t d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return fail("invalid symbol " + symbol_text(c) + " at offset " + std::to_string(i + k));
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    if (end - i < 4) {
      return fail(symbols == 1
                      ? "invalid length: a lone symbol at offset " + std::to_string(i)
                      : "invalid padding: the text ends without \"=\" after offset " + std::to_string(end - 1));
    }
    if (symbols == 1) return fail("invalid padding at offset " + std::to_string(i + 1));
    // The bits a padded group leaves over must be zero, so each text has one decoding only.
    const std::uint32_t spare = symbols == 2 ? (v & 0xF) : symbols == 3 ? (v & 0x3) : 0;
    if (spare != 0) return fail("invalid last symbol at offset " + std::to_string(i + symbols - 1));
    v <<= 6 * (4 - symbols);
    out += static_cast<char>((v >> 16) & 0xFF);
    if (symbols > 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (symbols > 3) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace korvanet
