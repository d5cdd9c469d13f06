#include "protocol/discovery_datagram.hpp"

#include "net/udp/socket_address.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"

namespace korvanet::server {

namespace {

// Decodes UTF-8 into scalar values; each byte of an invalid sequence yields U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    }
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string cleaned_id(std::string_view id) {
  std::string out;
  std::size_t kept = 0;
  for (char32_t cp : decode_utf8(id)) {
    if (is_control(cp)) continue;
    if (kept == kDiscoveryFieldLimit) break;
    append_utf8(out, cp);
    ++kept;
  }
  return out;
}

std::string cleaned_name(std::string_view name) {
  std::string out;
  const auto chars = decode_utf8(name);
  const std::size_t n = std::min(chars.size(), kDiscoveryFieldLimit);
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, is_control(chars[i]) ? U' ' : chars[i]);
  return out;
}

}  // namespace

std::optional<std::uint16_t> literal_socket_address_port(std::string_view text) {
  const auto parsed = parse_socket_address(text);
  if (!parsed) return std::nullopt;
  return parsed->port;
}

std::string discovery_answer_text(std::string_view desktop_id, std::string_view desktop_name, std::uint16_t main_port) {
  std::string out(kDiscoveryAnswerHeader);
  out += '\n';
  out += cleaned_id(desktop_id);
  out += '\n';
  out += cleaned_name(desktop_name);
  out += '\n';
  out += std::to_string(main_port);
  return out;
}

std::uint16_t discovery_port_to_main(std::string_view bound_address) {
  const auto port = literal_socket_address_port(bound_address);
  if (!port) return kDefaultMainPort;
  return *port < 2 ? 0 : static_cast<std::uint16_t>(*port - 2);
}

bool is_discovery_request(std::span<const std::uint8_t> datagram) {
  return datagram.size() == kDiscoveryRequest.size() &&
         std::equal(datagram.begin(), datagram.end(), kDiscoveryRequest.begin(),
                    [](std::uint8_t b, char c) { return b == static_cast<unsigned char>(c); });
}

}  // namespace korvanet::server
