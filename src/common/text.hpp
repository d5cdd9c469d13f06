// Small text helpers shared by the readers of outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanet {

std::string to_hex(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);
// Each byte that starts no valid UTF-8 sequence becomes U+FFFD; valid text is returned unchanged.
std::string utf8_lossy(std::string_view bytes);
std::string ascii_lower(std::string_view text);

// UTF-8 to UTF-16 and back; what cannot be decoded becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Without the spaces and tabs at both ends (HTTP's optional white space).
std::string_view trim_spaces_and_tabs(std::string_view text);

// True when every byte is a tab or lies in 0x20..0x7E.
bool is_visible_ascii_or_tab(std::string_view text);

// An optional "+" and one or more ASCII digits whose value is at most `max` (leading zeros
// allowed); anything else gives none.
std::optional<std::uint32_t> parse_unsigned_strict(std::string_view text, std::uint32_t max);

}  // namespace korvanet
