#include "obs/obs_state.hpp"

#include <gtest/gtest.h>

#include "support/server_fixture.hpp"

namespace korvanet::obs {
namespace {

using nlohmann::json;

class ObsStateTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override { obs_snapshot_part()->write_initial(locked().snapshot); }
  ObsState stored() { return obs_state_from_value(locked().snapshot.obs); }
  // The "obs" parts of the patches sent since the last call.
  std::vector<json> patches() {
    std::vector<json> out;
    for (const auto& message : drain(rx)) {
      EXPECT_EQ(message["type"], "state.patch");
      EXPECT_EQ(message["state"].size(), 1u);
      out.push_back(message["state"]["obs"]);
    }
    return out;
  }
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

TEST_F(ObsStateTest, StartsNotConfiguredAndWritesEveryKey) {
  EXPECT_EQ(stored(), ObsState{});
  EXPECT_EQ(serialize_obs_state({}),
            R"({"isConfigured":false,"isConnected":false,"isRecording":false,"isStreaming":false})");
  EXPECT_EQ(
      serialize_obs_state({true, true, "Scene \"1\"", true, false}),
      R"({"isConfigured":true,"isConnected":true,"currentScene":"Scene \"1\"","isRecording":true,"isStreaming":false})");
}

TEST_F(ObsStateTest, SettersPatchOnlyOnARealChange) {
  const json connected_only = {
      {"isConfigured", true}, {"isConnected", true}, {"isRecording", false}, {"isStreaming", false}};
  struct Step {
    std::function<void()> set;
    std::vector<json> expected;
  };
  json with_scene = connected_only;
  with_scene["currentScene"] = "Live";
  json recording = with_scene;
  recording["isRecording"] = true;
  json streaming = recording;
  streaming["isStreaming"] = true;
  json other_scene = streaming;
  other_scene["currentScene"] = "Other";
  json disconnected = other_scene;
  disconnected["isConnected"] = false;
  const std::vector<Step> steps = {
      {[&] { mark_obs_configured(app); }, {}},  // isConfigured alone sends nothing
      {[&] { mark_obs_configured(app); }, {}},
      {[&] { mark_obs_connected(app); }, {connected_only}},
      {[&] { mark_obs_connected(app); }, {}},
      {[&] { set_obs_scene(app, "Live"); }, {with_scene}},
      {[&] { set_obs_scene(app, "Live"); }, {}},
      {[&] { store_obs_state(app, true); }, {recording}},
      {[&] { store_obs_state(app, true); }, {}},
      {[&] { set_obs_streaming(app, true); }, {streaming}},
      {[&] { set_obs_streaming(app, true); }, {}},
      {[&] { set_obs_scene(app, "Other"); }, {other_scene}},
      {[&] { mark_obs_disconnected(app); }, {disconnected}},  // the last values stay
      {[&] { mark_obs_disconnected(app); }, {}},
      {[&] { mark_obs_configured(app); }, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].set();
    EXPECT_EQ(patches(), steps[i].expected) << "step " << i;
  }
  EXPECT_EQ(stored(), (ObsState{true, false, "Other", true, true}));
  EXPECT_EQ(serialize_state_snapshot(locked().snapshot)["obs"], disconnected);
}

TEST_F(ObsStateTest, AnOverlongSceneNameLeavesTheSceneUnknown) {
  const std::string longest(kObsNameLimit, 's');
  const struct {
    std::string name;
    std::optional<std::string> kept;
  } cases[] = {
      {"Live", "Live"},
      {longest, longest},
      {longest + "s", std::nullopt},
      {"Back", "Back"},
      {std::string(4 * 1024 * 1024, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    set_obs_scene(app, c.name);
    EXPECT_EQ(stored().current_scene, c.kept) << c.name.size();
    const auto sent = patches();
    ASSERT_EQ(sent.size(), 1u) << c.name.size();
    EXPECT_EQ(sent[0].contains("currentScene"), c.kept.has_value());
  }
}

TEST_F(ObsStateTest, ConfiguredAloneIsStoredWithoutAPatch) {
  mark_obs_configured(app);
  EXPECT_TRUE(patches().empty());
  EXPECT_TRUE(stored().is_configured);
}

}  // namespace
}  // namespace korvanet::obs
