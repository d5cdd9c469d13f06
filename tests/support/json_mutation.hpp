// Deterministic mutations of JSON texts for the seed replays of readers of outside input: one to
// four edits (replace, insert or erase one byte), drawn from JSON's own punctuation and words.
#pragma once

#include <cstddef>
#include <random>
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

}  // namespace korvanet::testing
