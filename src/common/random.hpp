// Values from the operating system's cryptographically secure random source (through OpenSSL).
// A failure of that source is fatal: no secret is ever made from anything weaker.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvanet {

void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

// Uniform in [low, high], without modulo bias.
std::uint32_t random_uniform(std::uint32_t low, std::uint32_t high);

// A random version-4 UUID: hyphenated lowercase (36 characters), or its 32 hex digits alone.
std::string new_uuid_v4();
std::string new_uuid_v4_simple();

}  // namespace korvanet
