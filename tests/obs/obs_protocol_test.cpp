#include "obs/obs_protocol.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "obs/obs_auth.hpp"
#include "obs/obs_state.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::obs {
namespace {

using nlohmann::json;

TEST(IdentifyForHello, AnswersAHelloWithOrWithoutAuthentication) {
  const json plain = json::parse(identify_for_hello(R"({"op":0,"d":{"rpcVersion":1}})", "pw").value());
  EXPECT_EQ(plain, (json{{"op", 1}, {"d", {{"rpcVersion", 1}, {"eventSubscriptions", 205}}}}));

  const json authed =
      json::parse(identify_for_hello(R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})", "pw").value());
  EXPECT_EQ(authed["d"]["authentication"], obs_auth_response("pw", "s", "c"));
  EXPECT_EQ(authed["d"]["authentication"].get<std::string>().size(), 44u);
  EXPECT_EQ(authed["d"]["rpcVersion"], 1);
  EXPECT_EQ(authed["d"]["eventSubscriptions"], 205);

  // Missing or mistyped parts count as empty texts; no password counts as the empty one.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {R"({"op":0,"d":{"authentication":{"salt":"s"}}})", obs_auth_response("pw", "s", "")},
      {R"({"op":0,"d":{"authentication":{"challenge":7,"salt":"s"}}})", obs_auth_response("pw", "s", "")},
      {R"({"op":0,"d":{"authentication":{"challenge":"c"}}})", obs_auth_response("pw", "", "c")},
      {R"({"op":0,"d":{"authentication":null}})", obs_auth_response("pw", "", "")},
  };
  for (const auto& [hello, expected] : parts) {
    EXPECT_EQ(json::parse(identify_for_hello(hello, "pw").value())["d"]["authentication"], expected) << hello;
  }
  const json no_password = json::parse(
      identify_for_hello(R"({"op":0,"d":{"authentication":{"challenge":"c","salt":"s"}}})", std::nullopt).value());
  EXPECT_EQ(no_password["d"]["authentication"], obs_auth_response("", "s", "c"));
}

TEST(IdentifyForHello, AnythingButAHelloGetsNoIdentify) {
  for (const char* text : {"", "hello", "[]", R"({"op":1,"d":{}})", R"({"op":-0.5})", R"({"op":"0"})", R"({"d":{}})",
                           R"({"op":0,"op":0})"}) {
    EXPECT_EQ(identify_for_hello(text, "pw"), std::nullopt) << text;
  }
  EXPECT_TRUE(identify_for_hello(R"({"op":0})", "pw"));  // no "d": nothing to authenticate
}

TEST(IsIdentified, OnlyOp2Counts) {
  EXPECT_TRUE(is_identified(R"({"op":2,"d":{"negotiatedRpcVersion":1}})"));
  EXPECT_TRUE(is_identified(R"({"op":2})"));
  for (const char* text : {R"({"op":0})", R"({"op":2.0})", R"({"op":"2"})", "2", R"([{"op":2}])", "{"}) {
    EXPECT_FALSE(is_identified(text)) << text;
  }
}

TEST(CommandRequest, EachCommandHasItsRequest) {
  const auto request = [](const ObsCommand& command) { return json::parse(command_request(command).value()); };
  const json record = request(RecordToggle{});
  EXPECT_EQ(record["op"], 6);
  EXPECT_EQ(record["d"]["requestType"], "ToggleRecord");
  EXPECT_TRUE(record["d"]["requestId"].get<std::string>().starts_with("rec_"));
  EXPECT_EQ(record["d"]["requestId"].get<std::string>().size(), 4u + 32u);
  EXPECT_FALSE(record["d"].contains("requestData"));
  EXPECT_NE(request(RecordToggle{})["d"]["requestId"], record["d"]["requestId"]);  // fresh suffixes

  const json stream = request(StreamToggle{});
  EXPECT_EQ(stream["d"]["requestType"], "ToggleStream");
  EXPECT_TRUE(stream["d"]["requestId"].get<std::string>().starts_with("stream_"));

  const json scene = request(SceneSwitch{"Live"});
  EXPECT_EQ(scene["d"]["requestType"], "SetCurrentProgramScene");
  EXPECT_TRUE(scene["d"]["requestId"].get<std::string>().starts_with("scene_"));
  EXPECT_EQ(scene["d"]["requestData"], (json{{"sceneName", "Live"}}));

  const json mute = request(MuteToggle{"Mic"});
  EXPECT_EQ(mute["d"]["requestType"], "ToggleInputMute");
  EXPECT_TRUE(mute["d"]["requestId"].get<std::string>().starts_with("mute_"));
  EXPECT_EQ(mute["d"]["requestData"], (json{{"inputName", "Mic"}}));

  const json source = request(SourceToggle{"S", "Cam"});
  EXPECT_EQ(source["d"]["requestType"], "GetSceneItemId");
  EXPECT_EQ(source["d"]["requestId"], "src_id_" + base64_encode("S"));
  EXPECT_EQ(source["d"]["requestData"], (json{{"sceneName", "S"}, {"sourceName", "Cam"}}));

  EXPECT_EQ(command_request(ConfigUpdate{}), std::nullopt);
}

class ObsMessages : public server::testing::ServerFixture {
 protected:
  void SetUp() override { obs_snapshot_part()->write_initial(locked().snapshot); }
  ObsState stored() { return obs_state_from_value(locked().snapshot.obs); }
  std::optional<json> handle(const json& message) {
    auto next = handle_obs_message(app, message.dump());
    if (!next) return std::nullopt;
    return json::parse(*next);
  }
  static json response(const std::string& id, std::optional<json> data) {
    json d{{"requestId", id}, {"requestType", "X"}, {"requestStatus", {{"result", true}, {"code", 100}}}};
    if (data) d["responseData"] = *data;
    return {{"op", 7}, {"d", d}};
  }
  static json event(const std::string& type, std::optional<json> data) {
    json d{{"eventType", type}, {"eventIntent", 1}};
    if (data) d["eventData"] = *data;
    return {{"op", 5}, {"d", d}};
  }
};

TEST_F(ObsMessages, EventsAndStatusAnswersReachTheState) {
  struct Case {
    json message;
    ObsState after;
  };
  const std::vector<Case> cases = {
      {event("RecordStateChanged", std::nullopt), {}},
      {event("RecordStateChanged", json{{"outputActive", "yes"}}), {}},
      {event("RecordStateChanged", json{{"outputActive", true}}), {false, false, {}, true, false}},
      {event("StreamStateChanged", json{{"outputActive", true}}), {false, false, {}, true, true}},
      {event("CurrentProgramSceneChanged", json{{"sceneName", 3}}), {false, false, {}, true, true}},
      {event("CurrentProgramSceneChanged", json{{"sceneName", "A"}}), {false, false, "A", true, true}},
      {event("InputMuteStateChanged", json{{"inputName", "Mic"}, {"inputMuted", true}}),
       {false, false, "A", true, true}},
      {{{"op", 5}, {"d", {{"eventType", 1}, {"eventData", {{"sceneName", "B"}}}}}}, {false, false, "A", true, true}},
      {response("req_init_record", json{{"outputActive", false}}), {false, false, "A", false, true}},
      {response("req_init_stream", json{{"outputActive", false}}), {false, false, "A", false, false}},
      {response("req_init_scene", json{{"currentProgramSceneName", "B"}}), {false, false, "B", false, false}},
      {response("req_init_scene", std::nullopt), {false, false, "B", false, false}},
      {response("req_init_record", json{{"outputActive", 1}}), {false, false, "B", false, false}},
      {response("rec_0123", json{{"outputActive", true}}), {false, false, "B", false, false}},
      {{{"op", 9}, {"d", {{"requestId", "req_init_record"}}}}, {false, false, "B", false, false}},
      {{{"op", 7}}, {false, false, "B", false, false}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(handle(cases[i].message), std::nullopt) << i;
    EXPECT_EQ(stored(), cases[i].after) << i << ": " << cases[i].message;
  }
  for (const char* text : {"", "{", "[1]", R"({"op":5.5,"d":{}})", R"({"op":-5,"d":{}})"}) {
    EXPECT_EQ(handle_obs_message(app, text), std::nullopt) << text;
  }
}

TEST_F(ObsMessages, SourceToggleCarriesTheSceneThroughItsIdentifiers) {
  for (const std::string scene : {"Plain", "with_under_scores", "a/b+c", "Sz\xc3\xa8ne \xe2\x9c\x93", "", "_"}) {
    SCOPED_TRACE(scene);
    const json first = json::parse(command_request(SourceToggle{scene, "Cam"}).value());
    const json second = handle(response(first["d"]["requestId"], json{{"sceneItemId", 12}})).value();
    EXPECT_EQ(second["d"]["requestType"], "GetSceneItemEnabled");
    EXPECT_EQ(second["d"]["requestId"], "src_en_" + base64_encode(scene) + "_12");
    EXPECT_EQ(second["d"]["requestData"], (json{{"sceneName", scene}, {"sceneItemId", 12}}));
    for (const bool enabled : {true, false}) {
      const json third = handle(response(second["d"]["requestId"], json{{"sceneItemEnabled", enabled}})).value();
      EXPECT_EQ(third["d"]["requestType"], "SetSceneItemEnabled");
      EXPECT_TRUE(third["d"]["requestId"].get<std::string>().starts_with("set_en_"));
      EXPECT_EQ(third["d"]["requestData"],
                (json{{"sceneName", scene}, {"sceneItemId", 12}, {"sceneItemEnabled", !enabled}}));
    }
  }
}

TEST_F(ObsMessages, SourceToggleItemIdsAndBrokenChains) {
  const std::string s = base64_encode("S");
  const json negative = handle(response("src_id_" + s, json{{"sceneItemId", -7}})).value();
  EXPECT_EQ(negative["d"]["requestId"], "src_en_" + s + "_-7");
  EXPECT_EQ(negative["d"]["requestData"]["sceneItemId"], -7);
  const json largest = handle(response("src_id_" + s, json{{"sceneItemId", INT64_MAX}})).value();
  EXPECT_EQ(largest["d"]["requestId"], "src_en_" + s + "_9223372036854775807");

  const std::vector<json> ends = {
      response("src_id_" + s, json{{"sceneItemId", 1.5}}),
      response("src_id_" + s, json{{"sceneItemId", static_cast<std::uint64_t>(INT64_MAX) + 1}}),
      response("src_id_" + s, json{{"sceneItemId", "3"}}),
      response("src_id_" + s, json::object()),
      response("src_id_" + s, std::nullopt),
      response("src_id_%%%", json{{"sceneItemId", 1}}),
      response("src_id_" + base64_encode("\xff"), json{{"sceneItemId", 1}}),  // not UTF-8
      response("src_en_" + s, json{{"sceneItemEnabled", true}}),              // no "_"
      response("src_en_" + s + "_+", json{{"sceneItemEnabled", true}}),
      response("src_en_" + s + "_1a", json{{"sceneItemEnabled", true}}),
      response("src_en_" + s + "_", json{{"sceneItemEnabled", true}}),
      response("src_en_" + s + "_9223372036854775808", json{{"sceneItemEnabled", true}}),
      response("src_en_" + s + "_1", json{{"sceneItemEnabled", 1}}),
      response("src_en_" + s + "_1", std::nullopt),
      response("src_en_Zg=_1", json{{"sceneItemEnabled", true}}),
      response("set_en_00", json{{"sceneItemEnabled", true}}),
  };
  for (const auto& message : ends) EXPECT_EQ(handle(message), std::nullopt) << message;

  const std::vector<std::pair<std::string, std::int64_t>> ids = {
      {"+5", 5}, {"-9223372036854775808", INT64_MIN}, {"007", 7}};
  for (const auto& [text, id] : ids) {
    const auto next = handle(response("src_en_" + s + "_" + text, json{{"sceneItemEnabled", false}}));
    ASSERT_TRUE(next) << text;
    EXPECT_EQ((*next)["d"]["requestData"]["sceneItemId"], id) << text;
  }
}

}  // namespace
}  // namespace korvanet::obs
