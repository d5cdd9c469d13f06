// Seed replay of the controller-state and keyboard-event readers: seeds and deterministic
// mutations of them must be read or refused, never crash (the program runs under the sanitizers).
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "input/gamepad.hpp"
#include "input/remote_keyboard.hpp"
#include "support/json_mutation.hpp"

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

TEST(InputSeedReplay, ReadersAcceptOrRefuseEveryMutation) {
  std::mt19937 rng(20261215);
  std::size_t objects = 0;
  for (const auto& seed : kSeeds) {
    for (int round = 0; round < 3000; ++round) {
      const std::string text = round == 0 ? seed : korvanet::testing::mutate_json_text(seed, rng);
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
