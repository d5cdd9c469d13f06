// Seed replay of the controller-state and keyboard-event readers: seeds and deterministic
// mutations of them must be read or refused, never crash (the program runs under the sanitizers).
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "input/gamepad.hpp"
#include "input/remote_keyboard.hpp"

namespace korvanet::input {
namespace {

const std::vector<std::string> kSeeds = {
    R"({"type":"gamepad.state","seq":4,"buttons":["a","reserved"],"leftX":0.5,"leftY":-1,"rightX":0,"rightY":1,"leftTrigger":0.25,"rightTrigger":1})",
    R"({"type":"gamepad.state","buttons":[],"leftX":1e308,"leftY":-0,"rightX":0,"rightY":0,"leftTrigger":0,"rightTrigger":0})",
    R"({"type":"keyboard.event","event":"key","key":"a","modifiers":["ctrl","shift",3]})",
    R"({"type":"keyboard.event","event":"key_down","key":"\r\n","repeat":true})",
    R"({"type":"keyboard.event","event":"text","text":"h\u00e9llo \ud83d\ude00"})",
    R"({"type":"keyboard.event","event":"key_up","key":"numpad_9"})",
    R"({"type":"keyboard.event","event":"reset"})",
};

std::string mutate(std::string text, std::mt19937& rng) {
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

TEST(InputSeedReplay, ReadersAcceptOrRefuseEveryMutation) {
  std::mt19937 rng(20261215);
  std::size_t objects = 0;
  for (const auto& seed : kSeeds) {
    for (int round = 0; round < 3000; ++round) {
      const std::string text = round == 0 ? seed : mutate(seed, rng);
      const auto value = nlohmann::json::parse(text, nullptr, false);
      if (!value.is_object()) continue;
      ++objects;
      if (auto state = read_controller_state(value)) {
        const auto report = controller_report(*state);
        EXPECT_LE(report.left_trigger, 255);
      }
      (void)read_remote_keyboard_event(value, "phone");
    }
  }
  EXPECT_GT(objects, kSeeds.size());
}

}  // namespace
}  // namespace korvanet::input
