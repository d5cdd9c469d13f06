// Base64 of the standard alphabet with "=" padding, the one encoding every stored or sent Base64
// text of the process uses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvanet {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict: the standard alphabet only, padded to a multiple of 4 characters, no white space, and
// no stray bits in the last character; anything else gives none.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace korvanet
