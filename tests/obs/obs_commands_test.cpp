#include "obs/obs_commands.hpp"

#include <gtest/gtest.h>

namespace korvanet::obs {
namespace {

using nlohmann::json;

TEST(ValidateObsAction, TurnsEachActionIntoItsCommand) {
  ObsCommandSlot slot;
  auto [sender, receiver] = make_obs_command_channel();
  ASSERT_TRUE(slot.install(std::move(sender)));
  const std::vector<std::pair<json, ObsCommand>> cases = {
      {{{"type", "obs_record_toggle"}}, RecordToggle{}},
      {{{"type", "obs_stream_toggle"}, {"sceneName", 5}}, StreamToggle{}},
      {{{"type", "obs_scene_switch"}, {"sceneName", ""}}, SceneSwitch{""}},
      {{{"type", "obs_source_toggle"}, {"sceneName", "S_1"}, {"sourceName", " Cam "}}, SourceToggle{"S_1", " Cam "}},
      {{{"type", "obs_mute_toggle"}, {"inputName", "Mic/Aux"}}, MuteToggle{"Mic/Aux"}},
  };
  for (const auto& [action, command] : cases) {
    EXPECT_TRUE(validate_obs_action(action, slot)) << action;
    EXPECT_EQ(receiver.try_recv(), command) << action;
  }
}

TEST(ValidateObsAction, ReportsTheFirstMissingFieldAndUnknownTypes) {
  ObsCommandSlot slot;
  auto [sender, receiver] = make_obs_command_channel();
  slot.install(std::move(sender));
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"type", "obs_scene_switch"}}, "Missing sceneName in obs_scene_switch"},
      {{{"type", "obs_scene_switch"}, {"sceneName", 1}}, "Missing sceneName in obs_scene_switch"},
      {{{"type", "obs_source_toggle"}}, "Missing sceneName in obs_source_toggle"},
      {{{"type", "obs_source_toggle"}, {"sceneName", "S"}}, "Missing sourceName in obs_source_toggle"},
      {{{"type", "obs_mute_toggle"}, {"inputName", nullptr}}, "Missing inputName in obs_mute_toggle"},
      {{{"type", "obs_replay"}}, "Unsupported OBS action: obs_replay"},
      {{{"type", 3}}, "Unsupported OBS action: "},
      {json::array(), "Unsupported OBS action: "},
  };
  for (const auto& [action, error] : cases) EXPECT_EQ(validate_obs_action(action, slot).error(), error) << action;
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(ValidateObsAction, FailsWithoutAClientAndAfterItHasEnded) {
  ObsCommandSlot slot;
  EXPECT_EQ(validate_obs_action({{"type", "obs_record_toggle"}}, slot).error(), "OBS client is not running");
  // Field errors come first.
  EXPECT_EQ(validate_obs_action({{"type", "obs_scene_switch"}}, slot).error(), "Missing sceneName in obs_scene_switch");
  {
    auto [sender, receiver] = make_obs_command_channel();
    slot.install(std::move(sender));
  }
  EXPECT_EQ(validate_obs_action({{"type", "obs_record_toggle"}}, slot).error(),
            "Failed to dispatch OBS action: channel closed");
}

TEST(ObsCommandSlot, IsFilledOnceAndWakesTheReceiver) {
  ObsCommandSlot slot;
  auto [first, first_rx] = make_obs_command_channel();
  auto [second, second_rx] = make_obs_command_channel();
  int wakes = 0;
  first_rx.set_waker([&] { ++wakes; });
  EXPECT_TRUE(slot.install(first));
  EXPECT_FALSE(slot.install(std::move(second)));  // the earlier sender stays
  EXPECT_TRUE(slot.send(StreamToggle{}));
  EXPECT_EQ(first_rx.try_recv(), ObsCommand(StreamToggle{}));
  EXPECT_EQ(second_rx.try_recv(), std::nullopt);
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(second_rx.has_senders());
  EXPECT_TRUE(first_rx.has_senders());
}

}  // namespace
}  // namespace korvanet::obs
