// Binary trackpad datagrams as a phone builds them, for the tests and the benchmark.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace korvanet::testing {

struct Sbt2Fields {
  std::uint8_t kind = 2;
  std::uint64_t seq = 1;
  float dx = 0;
  float dy = 0;
  std::uint8_t count = 0;
  std::uint8_t choice = 0;
  std::string token = "tok";
  std::uint8_t version = 1;
};

inline std::vector<std::uint8_t> sbt2(const Sbt2Fields& f) {
  std::vector<std::uint8_t> out = {'S', 'B', 'T', '2', f.version, f.kind};
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(f.seq, 8);
  put(std::bit_cast<std::uint32_t>(f.dx), 4);
  put(std::bit_cast<std::uint32_t>(f.dy), 4);
  out.push_back(f.count);
  out.push_back(f.choice);
  out.push_back(static_cast<std::uint8_t>(f.token.size()));
  out.insert(out.end(), f.token.begin(), f.token.end());
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace korvanet::testing
