#include "deck/model.hpp"

#include <gtest/gtest.h>

#include "deck/store.hpp"

namespace korvanet::deck {
namespace {

using nlohmann::json;

std::string deck_text(const std::string& button) {
  return R"({"activeProfileId": "p", "profiles": [{"id": "p", "name": "P", "activePageId": "main", "pages": [)"
         R"({"id": "main", "name": "Main", "columns": 4, "buttons": [)" +
         button + "]}]}]}";
}

TEST(DeckConfigFromJson, ButtonMembersInAnyOrderWithNullOrAbsentIcon) {
  auto a = deck_config_from_json(deck_text(
      R"({"actions": [{"type": "volume_up"}], "color": "#000000", "iconAssetId": null, "label": "L", "id": "b"})"));
  auto b = deck_config_from_json(deck_text(
      R"({"id": "b", "label": "L", "color": "#000000", "actions": [{"type": "volume_up"}], "UNKNOWN": [1, {"x": 2}]})"));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->profiles[0].pages[0].buttons[0].icon_asset_id);
  const std::string written = write_deck_config_json(a->active_profile_id, a->profiles);
  EXPECT_EQ(written.find("iconAssetId"), std::string::npos);
  EXPECT_EQ(written.find("UNKNOWN"), std::string::npos);
}

TEST(DeckConfigFromJson, ReaderErrors) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {deck_text(R"({"ID": "b", "label": "L", "color": "#000000", "actions": []})"),
       "missing field `id` at line 1 column 214"},
      {deck_text(R"({"id": "b", "id": "c", "label": "L", "color": "#000000", "actions": []})"),
       "duplicate field `id` at line 1 column 170"},
      {deck_text(R"(["b", "L", null, "#000000"])"),
       "invalid length 4, expected struct DeckButton with 5 elements at line 1 column 181"},
      {deck_text(R"(["b", "L", "#000000", []])"), "invalid type: sequence, expected a string at line 1 column 177"},
      {deck_text(R"(["b", "L", null, "#000000", [], 1])"),
       "invalid length 6, expected struct DeckButton with 5 elements at line 1 column 188"},
      {deck_text(R"(7)"), "invalid type: integer `7`, expected struct DeckButton at line 1 column 155"},
      {R"({"activeProfileId": "p", "profiles": [], "profiles": []})", "duplicate field `profiles` at line 1 column 51"},
      {R"({})", "missing field `activeProfileId` at line 1 column 2"},
      {R"({"activeProfileId": 5, "profiles": []})", "invalid type: integer `5`, expected a string at line 1 column 21"},
      {R"({"activeProfileId": "p", "profiles": {}})", "invalid type: map, expected a sequence at line 1 column 38"},
      {"{\"activeProfileId\": \"p\",\n \"profiles\": [[\"p\", \"P\", \"m\", [[\"m\", \"M\", 4]]]]}",
       "invalid length 3, expected struct DeckPage with 4 elements at line 2 column 44"},
      {"\"x\"", "invalid type: string \"x\", expected struct StoredDeckConfig at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto config = deck_config_from_json(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
}

TEST(DeckConfigFromJson, ColumnsMustBeAnEightBitInteger) {
  const auto page = [](const std::string& columns) {
    return R"({"activeProfileId": "p", "profiles": [{"id": "p", "name": "P", "activePageId": "m", "pages": [)"
           R"({"id": "m", "name": "M", "columns": )" +
           columns + R"(, "buttons": []}]}]})";
  };
  EXPECT_EQ(deck_config_from_json(page("4"))->profiles[0].pages[0].columns, 4);
  EXPECT_EQ(deck_config_from_json(page("0"))->profiles[0].pages[0].columns, 0);
  EXPECT_EQ(deck_config_from_json(page("255"))->profiles[0].pages[0].columns, 255);
  EXPECT_EQ(deck_config_from_json(page("256")).error(),
            "invalid value: integer `256`, expected u8 at line 1 column 133");
  EXPECT_EQ(deck_config_from_json(page("-1")).error(), "invalid value: integer `-1`, expected u8 at line 1 column 132");
  EXPECT_EQ(deck_config_from_json(page("4.0")).error(),
            "invalid type: floating point `4.0`, expected u8 at line 1 column 133");
  EXPECT_TRUE(
      deck_config_from_json(page("4.5")).error().starts_with("invalid type: floating point `4.5`, expected u8"));
}

TEST(DeckConfigFromJson, OnlyWhiteSpaceMayFollow) {
  const std::string text = write_deck_config_json("default", default_deck_config().profiles);
  EXPECT_TRUE(deck_config_from_json(text + " \n\t\r\n"));
  EXPECT_FALSE(deck_config_from_json(text + " x"));
  EXPECT_FALSE(deck_config_from_json(text + "{}"));
  EXPECT_FALSE(deck_config_from_json(text.substr(0, text.size() - 1)));
}

TEST(DeckConfigFromJson, ActionsKeepWhateverTheyHold) {
  auto config = deck_config_from_json(deck_text(
      R"({"id": "b", "label": "L", "color": "#000000", "actions": [{"type": "hotkey", "keys": ["primary", "c"], "x": 1, "x": 2, "n": -3, "f": 1.5}, "s", 4, null]})"));
  ASSERT_TRUE(config) << config.error();
  const auto& actions = config->profiles[0].pages[0].buttons[0].actions;
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0], json::parse(R"({"f": 1.5, "keys": ["primary", "c"], "n": -3, "type": "hotkey", "x": 2})"));
  EXPECT_EQ(actions[1], "s");
  EXPECT_TRUE(actions[3].is_null());
  const std::string written = write_deck_config_json(config->active_profile_id, config->profiles);
  EXPECT_LT(written.find("\"f\": 1.5"), written.find("\"keys\": ["));
  EXPECT_LT(written.find("\"keys\": ["), written.find("\"type\": \"hotkey\""));
}

TEST(ProfilesFromValue, SameRecordsAsTheFileRoad) {
  const auto deck = default_deck_config();
  const json tree = profiles_to_value(deck.profiles);
  auto from_value = profiles_from_value(tree);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, deck.profiles);
  auto from_text = deck_config_from_json(write_deck_config_json(deck.active_profile_id, deck.profiles));
  ASSERT_TRUE(from_text);
  EXPECT_EQ(from_text->profiles, *from_value);

  json broken = tree;
  broken[0]["pages"][0]["columns"] = 4.0;
  EXPECT_EQ(profiles_from_value(broken).error(), "invalid type: floating point `4.0`, expected u8");
  broken = tree;
  broken[0]["pages"][0] = json::array({"main", "Main", 4, json::array()});
  EXPECT_TRUE(profiles_from_value(broken));
  EXPECT_EQ(profiles_from_value(json::object()).error(), "invalid type: map, expected a sequence");
}

TEST(ProfilesToValue, TreeFormOmitsAbsentIcon) {
  auto deck = default_deck_config();
  deck.profiles[0].pages[0].buttons[0].icon_asset_id.reset();
  const json tree = profiles_to_value(deck.profiles);
  EXPECT_EQ(tree[0]["pages"][0]["buttons"][0].dump(),
            R"({"actions":[{"type":"volume_mute"}],"color":"#334155","id":"mute","label":"Mute"})");
  EXPECT_EQ(tree[0]["pages"][0]["buttons"][1]["iconAssetId"], "builtin:play");
  EXPECT_TRUE(tree[0]["pages"][0]["columns"].is_number_unsigned());
}

TEST(WriteDeckConfigJson, DeclarationOrderTwoSpacesNoFinalLineBreak) {
  StoredDeckConfig deck{
      "p",
      {{"p",
        "P",
        "m",
        {{"m", "M", 2, {{"b", "L", "web", "#000000", {json{{"type", "volume_up"}}}}}}, {"e", "E", 3, {}}}}}};
  EXPECT_EQ(write_deck_config_json(deck.active_profile_id, deck.profiles), R"({
  "activeProfileId": "p",
  "profiles": [
    {
      "id": "p",
      "name": "P",
      "activePageId": "m",
      "pages": [
        {
          "id": "m",
          "name": "M",
          "columns": 2,
          "buttons": [
            {
              "id": "b",
              "label": "L",
              "iconAssetId": "web",
              "color": "#000000",
              "actions": [
                {
                  "type": "volume_up"
                }
              ]
            }
          ]
        },
        {
          "id": "e",
          "name": "E",
          "columns": 3,
          "buttons": []
        }
      ]
    }
  ]
})");
}

}  // namespace
}  // namespace korvanet::deck
