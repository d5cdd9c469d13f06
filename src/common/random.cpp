#include "common/random.hpp"

#include <openssl/rand.h>

#include <array>
#include <limits>

#include "common/diagnostics.hpp"
#include "common/text.hpp"

namespace korvanet {

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("the system random source failed");
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_random(out);
  return out;
}

std::uint32_t random_uniform(std::uint32_t low, std::uint32_t high) {
  const std::uint64_t span = static_cast<std::uint64_t>(high) - low + 1;
  const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % span);
  while (true) {
    std::uint32_t value = 0;
    fill_random({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
    if (value < limit) return low + static_cast<std::uint32_t>(value % span);
  }
}

std::string new_uuid_v4_simple() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return to_hex(b);
}

std::string new_uuid_v4() {
  const std::string h = new_uuid_v4_simple();
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace korvanet
