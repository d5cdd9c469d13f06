// Deterministic mutations of JSON texts for the seed replays of readers of outside input: one to
// four edits (replace, insert or erase one byte), drawn from JSON's own punctuation and words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace korvanet::testing {

inline std::string mutate_json_text(std::string text, std::mt19937& rng) {
  using namespace std::literals;
  static constexpr std::string_view alphabet = "{}[]\":,0123456789.-+eE \\u\x00\xff\xc3truefalsn"sv;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t at = rng() % text.size();
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0:
        text[at] = c;
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
        break;
      default:
        text.erase(at, 1);
    }
  }
  return text;
}

// Deterministic corruption by the caller's pieces of its format: one to four edits, each a byte
// overwritten, a run of up to 8 bytes erased, a piece spliced in, or the text cut short.
class PieceMutator {
 public:
  explicit PieceMutator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  std::string mutate(std::string text, std::span<const std::string_view> pieces) {
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = next() % text.size();
      switch (next() % 4) {
        case 0:
          text[at] = static_cast<char>(next() & 0xFF);
          break;
        case 1:
          text.erase(at, 1 + next() % 8);
          break;
        case 2:
          text.insert(at, pieces[next() % pieces.size()]);
          break;
        default:
          text.resize(at);
          break;
      }
    }
    return text;
  }

 private:
  std::uint64_t state_;
};

}  // namespace korvanet::testing
