// The deck configuration tree: profiles of pages of buttons, each button with its actions, and the
// two JSON forms it leaves the program in: the stored form ("deck-profiles.json", members in
// declaration order, two-space indentation) and the tree form embedded in state messages.
//
// Decoding keeps no limits beyond the types; `validate_deck_config` decides what may go live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::deck {

// Kept whole as read; its "type" member says what it does (see validate_deck_action).
using DeckAction = nlohmann::json;

struct DeckButton {
  std::string id;
  std::string label;
  std::optional<std::string> icon_asset_id;  // a JSON null reads as absent; absent is never written
  std::string color;
  std::vector<DeckAction> actions;
  bool operator==(const DeckButton&) const = default;
};

struct DeckPage {
  std::string id;
  std::string name;
  std::uint8_t columns = 0;
  std::vector<DeckButton> buttons;
  bool operator==(const DeckPage&) const = default;
};

struct Profile {
  std::string id;
  std::string name;
  std::string active_page_id;
  std::vector<DeckPage> pages;
  bool operator==(const Profile&) const = default;
};

// The root of "deck-profiles.json"; the live state keeps its two members as separate fields.
struct StoredDeckConfig {
  std::string active_profile_id;
  std::vector<Profile> profiles;
  bool operator==(const StoredDeckConfig&) const = default;
};

// The file text; only white space may follow the value. The error is the reader's text, ending
// with the line and column where it stopped.
Result<StoredDeckConfig> deck_config_from_json(std::string_view text);
// An already parsed "profiles" value (members taken in ascending key order); errors carry no position.
Result<std::vector<Profile>> profiles_from_value(const nlohmann::json& value);

// The stored form: two-space indentation, no line break after the closing brace.
std::string write_deck_config_json(const std::string& active_profile_id, const std::vector<Profile>& profiles);
// The tree form: an array of profile objects (keys sorted, as every message value).
nlohmann::json profiles_to_value(const std::vector<Profile>& profiles);

}  // namespace korvanet::deck
