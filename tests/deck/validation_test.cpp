#include "deck/validation.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "deck/actions.hpp"
#include "deck/store.hpp"

namespace korvanet::deck {
namespace {

using nlohmann::json;

json action(std::string type) { return {{"type", std::move(type)}}; }
json with(json a, const std::string& key, json value) {
  a[key] = std::move(value);
  return a;
}

// Two profiles of two pages each, every button valid.
StoredDeckConfig sample_deck() {
  const auto button = [](std::string id) {
    return DeckButton{id, "Label " + id, std::nullopt, "#A1b2C3", {action("volume_up")}};
  };
  Profile first{
      "p1", "First", "main", {{"main", "Main", 4, {button("b1"), button("b2")}}, {"second", "Second", 2, {}}}};
  Profile second{"p2", "Second", "main", {{"main", "Main", 8, {button("b3")}}}};
  return {"p1", {first, second}};
}

DeckButton& first_button(StoredDeckConfig& d) { return d.profiles[0].pages[0].buttons[0]; }

TEST(ValidateDeckConfig, TheDefaultAndTheSampleDeckPass) {
  const auto d = default_deck_config();
  EXPECT_TRUE(validate_deck_config(d.profiles, d.active_profile_id));
  const auto s = sample_deck();
  EXPECT_TRUE(validate_deck_config(s.profiles, s.active_profile_id));
}

// Every message, each at the edge of its rule; "" means the changed deck passes.
TEST(ValidateDeckConfig, MessagesTable) {
  const std::string ids_labels = "Buttons must have unique IDs, labels, and at least one action";
  const std::string icon = "Button icon identifier is invalid";
  const std::string color = "Button colors must use six-digit hexadecimal values";
  const std::string hex24(24, 'a');
  const auto set_icon = [](std::string id) {
    return [id](StoredDeckConfig& d) { first_button(d).icon_asset_id = id; };
  };
  const auto set_color = [](std::string c) { return [c](StoredDeckConfig& d) { first_button(d).color = c; }; };
  const auto set_action = [](json a) { return [a](StoredDeckConfig& d) { first_button(d).actions = {a}; }; };
  const auto profiles = [](std::size_t n) {
    return [n](StoredDeckConfig& d) {
      d.profiles.resize(n, d.profiles[1]);
      for (std::size_t i = 1; i < n; ++i) {
        d.profiles[i].id = fmt::format("p{}", i + 1);
        d.profiles[i].pages[0].buttons[0].id = fmt::format("x{}", i);
      }
    };
  };
  const auto pages = [](std::size_t n) {
    return [n](StoredDeckConfig& d) {
      auto& p = d.profiles[1].pages;
      p.resize(n, DeckPage{"", "Page", 4, {}});
      for (std::size_t i = 1; i < n; ++i) p[i].id = fmt::format("page{}", i);
    };
  };
  const auto buttons = [](std::size_t n) {
    return [n](StoredDeckConfig& d) {
      auto& b = d.profiles[0].pages[1].buttons;
      for (std::size_t i = 0; i < n; ++i)
        b.push_back({fmt::format("n{}", i), "L", std::nullopt, "#000000", {action("volume_up")}});
    };
  };
  const struct {
    const char* name;
    std::function<void(StoredDeckConfig&)> change;
    std::string error;
  } cases[] = {
      {"zero profiles", [](StoredDeckConfig& d) { d.profiles.clear(); },
       "Deck configuration must contain between 1 and 32 profiles"},
      {"33 profiles", profiles(33), "Deck configuration must contain between 1 and 32 profiles"},
      {"32 profiles", profiles(32), ""},
      {"active profile case", [](StoredDeckConfig& d) { d.active_profile_id = "P1"; }, "Active profile does not exist"},
      {"active profile listed later", [](StoredDeckConfig& d) { d.active_profile_id = "p2"; }, ""},
      {"same profile names", [](StoredDeckConfig& d) { d.profiles[1].name = "First"; }, ""},
      {"same profile id", [](StoredDeckConfig& d) { d.profiles[1].id = "p1"; },
       "Profiles must have unique IDs and names"},
      {"blank profile name", [](StoredDeckConfig& d) { d.profiles[1].name = "   "; },
       "Profiles must have unique IDs and names"},
      {"no-break-space name", [](StoredDeckConfig& d) { d.profiles[1].name = "\u00a0\u3000"; },
       "Profiles must have unique IDs and names"},
      {"empty profile id", [](StoredDeckConfig& d) { d.profiles[1].id = ""; },
       "Profiles must have unique IDs and names"},
      {"space profile id", [](StoredDeckConfig& d) { d.profiles[1].id = " "; }, ""},
      {"no pages", [](StoredDeckConfig& d) { d.profiles[1].pages.clear(); },
       "Each profile must contain between 1 and 32 pages"},
      {"33 pages", pages(33), "Each profile must contain between 1 and 32 pages"},
      {"32 pages", pages(32), ""},
      {"active page missing", [](StoredDeckConfig& d) { d.profiles[1].active_page_id = "other"; },
       "Active page is missing from Second"},
      {"active page listed later", [](StoredDeckConfig& d) { d.profiles[0].active_page_id = "second"; }, ""},
      {"same page id", [](StoredDeckConfig& d) { d.profiles[0].pages[1].id = "main"; },
       "Pages must have unique IDs and names within a profile"},
      {"blank page name", [](StoredDeckConfig& d) { d.profiles[0].pages[1].name = "\t"; },
       "Pages must have unique IDs and names within a profile"},
      {"empty page id", [](StoredDeckConfig& d) { d.profiles[0].pages[1].id = ""; },
       "Pages must have unique IDs and names within a profile"},
      {"columns 1", [](StoredDeckConfig& d) { d.profiles[0].pages[1].columns = 1; },
       "Page columns or button count is outside the supported range"},
      {"columns 9", [](StoredDeckConfig& d) { d.profiles[0].pages[1].columns = 9; },
       "Page columns or button count is outside the supported range"},
      {"128 buttons", buttons(128), ""},
      {"129 buttons", buttons(129), "Page columns or button count is outside the supported range"},
      {"button id across profiles", [](StoredDeckConfig& d) { d.profiles[1].pages[0].buttons[0].id = "b1"; },
       ids_labels},
      {"empty button id", [](StoredDeckConfig& d) { first_button(d).id = ""; }, ids_labels},
      {"label 64 bytes", [](StoredDeckConfig& d) { first_button(d).label = std::string(62, 'x').append("é"); }, ""},
      {"label 65 bytes", [](StoredDeckConfig& d) { first_button(d).label = std::string(" ").append(64, 'x'); },
       ids_labels},
      {"label two spaces", [](StoredDeckConfig& d) { first_button(d).label = "  "; }, ids_labels},
      {"no action", [](StoredDeckConfig& d) { first_button(d).actions.clear(); }, ids_labels},
      {"16 actions", [](StoredDeckConfig& d) { first_button(d).actions.resize(16, action("volume_up")); }, ""},
      {"17 actions", [](StoredDeckConfig& d) { first_button(d).actions.resize(17, action("volume_up")); }, ids_labels},
      {"icon builtin:web", set_icon("builtin:web"), ""},
      {"icon web", set_icon("web"), ""},
      {"icon builtin 48", set_icon("builtin:" + std::string(48, 'a')), ""},
      {"icon builtin 49", set_icon(std::string(49, 'a')), icon},
      {"icon custom 6", set_icon("app-icon-custom-my-app-0a1b2c.png"), ""},
      {"icon custom 12", set_icon("app-icon-custom-x-0123456789AB.png"), ""},
      {"icon photo", set_icon("app-icon-photo-" + hex24 + ".png"), ""},
      {"icon stored image", set_icon("app-icon-" + hex24 + ".png"), ""},
      {"icon builtin: alone", set_icon("builtin:"), icon},
      {"icon upper case", set_icon("builtin:Web"), icon},
      {"icon app-icon-abc", set_icon("app-icon-abc"), icon},
      {"icon custom without slug", set_icon("app-icon-custom-0a1b2c.png"), icon},
      {"icon custom 5 digits", set_icon("app-icon-custom-x-0a1b2.png"), icon},
      {"icon 23 hex", set_icon("app-icon-" + std::string(23, 'a') + ".png"), icon},
      {"icon web.png", set_icon("web.png"), icon},
      {"colour short", set_color("#abc"), color},
      {"colour not hex", set_color("#abcdeg"), color},
      {"colour without hash", set_color("abcdef0"), color},
      {"colour trailing space", set_color("#abcdef "), color},
      {"unknown action", set_action(action("Volume_up")), "unsupported deck action: Volume_up"},
      {"page switch elsewhere", set_action(with(action("page_switch"), "pageId", "nowhere")),
       "Button Label b1 targets a missing page"},
      {"page switch of other profile",
       [](StoredDeckConfig& d) {
         d.profiles[1].pages[0].id = "only-in-second";
         d.profiles[1].active_page_id = "only-in-second";
         first_button(d).actions = {with(action("page_switch"), "pageId", "only-in-second")};
       },
       "Button Label b1 targets a missing page"},
      {"page switch padded", set_action(with(action("page_switch"), "pageId", " main ")),
       "Button Label b1 targets a missing page"},
      {"page switch later page", set_action(with(action("page_switch"), "pageId", "second")), ""},
      {"profile switch missing", set_action(with(action("profile_switch"), "profileId", "p3")),
       "Button Label b1 targets a missing profile"},
      {"profile switch later profile", set_action(with(action("profile_switch"), "profileId", "p2")), ""},
      {"first failure wins",
       [](StoredDeckConfig& d) {
         d.profiles[0].name = "";
         d.profiles[1].pages.resize(40, d.profiles[1].pages[0]);
       },
       "Profiles must have unique IDs and names"},
  };
  for (const auto& c : cases) {
    auto deck = sample_deck();
    c.change(deck);
    auto result = validate_deck_config(deck.profiles, deck.active_profile_id);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ValidateDeckAction, MessagesTable) {
  const std::string no_url = "open URL action has no URL";
  const std::string no_app = "open app action has no valid application";
  const std::string bad_args = "application arguments are invalid or too long";
  const auto app = [](json path) { return with(action("open_app"), "path", std::move(path)); };
  const auto url = [](std::string u) { return with(action("open_url"), "url", std::move(u)); };
  const std::string host_2048 = "https://example.com/" + std::string(2048 - 20, 'a');
  const struct {
    json action;
    std::string error;
  } cases[] = {
      {with(action("volume_up"), "extra", 1), ""},
      {action("media_play_pause"), ""},
      {action("obs_record_toggle"), ""},
      {action("obs_stream_toggle"), ""},
      {action("Volume_Up"), "unsupported deck action: Volume_Up"},
      {action(" hotkey"), "unsupported deck action:  hotkey"},
      {{{"type", 3}}, "deck action has no type"},
      {json::array({"volume_up"}), "deck action has no type"},
      {"volume_up", "deck action has no type"},
      {json::object(), "deck action has no type"},
      {with(action("hotkey"), "keys", json::array({"fn", "a"})), "Fn shortcuts are available only on macOS"},
      {url("  HTTPS://Example.com/path  "), ""},
      {url("ftp://example.com/"), "open URL action must use HTTP or HTTPS"},
      {url("example.com"), "open URL action is invalid"},
      {url(host_2048), ""},
      {url(host_2048 + "a"), no_url},
      {url("   "), no_url},
      {action("open_url"), no_url},
      {with(action("open_url"), "url", 5), no_url},
      {app("\"C:\\Program Files\\App\\app.exe\""), ""},
      {app("   "), no_app},
      {app("\"\""), no_app},
      {app("\"C:\\app.exe'"), ""},
      {app(std::string("a\0b", 3)), no_app},
      {app(std::string(2049, 'a')), no_app},
      {app(std::string(2048, 'a')), ""},
      {app(7), no_app},
      {with(app("app.exe"), "args", "--single"), ""},
      {with(app("app.exe"), "args", json(std::vector<std::string>(33, "x"))), bad_args},
      {with(app("app.exe"), "args", json::array({"x", 1})), bad_args},
      {with(app("app.exe"), "args", json(std::vector<std::string>(32, std::string(1024, 'x')))), ""},
      {with(app("app.exe"), "args", json::array({std::string(1025, 'x')})), bad_args},
      {with(app("app.exe"), "args", json::array({std::string("a\0", 2)})), bad_args},
      {with(app("app.exe"), "args", json::array({""})), ""},
      {with(action("page_switch"), "page", "main"), "page action has no valid target"},
      {with(action("page_switch"), "pageId", "   "), "page action has no valid target"},
      {with(action("page_switch"), "pageId", std::string(256, 'p')), ""},
      {with(action("page_switch"), "pageId", std::string(257, 'p')), "page action has no valid target"},
      {with(action("profile_switch"), "pageId", "x"), "profile action has no valid target"},
      {action("obs_scene_switch"), "OBS scene action has no valid target"},
      {action("obs_mute_toggle"), "OBS input action has no valid target"},
      {action("obs_source_toggle"), "OBS scene action has no valid target"},
      {with(action("obs_source_toggle"), "sceneName", "Scene"), "OBS source action has no valid target"},
      {with(with(action("obs_source_toggle"), "sceneName", "Scene"), "sourceName", "Cam"), ""},
  };
  for (const auto& c : cases) {
    auto result = validate_deck_action(c.action);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.action << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.action;
      EXPECT_EQ(result.error(), c.error) << c.action;
    }
  }
}

TEST(NormalizeAppPath, OneOuterPairOfQuotesGoes) {
  EXPECT_EQ(normalize_app_path("  \" C:\\a b\\c.exe \"  "), "C:\\a b\\c.exe");
  EXPECT_EQ(normalize_app_path("'\"x\"'"), "\"x\"");
  EXPECT_EQ(normalize_app_path("\"x'"), "\"x'");
  EXPECT_EQ(normalize_app_path("\""), "\"");
}

}  // namespace
}  // namespace korvanet::deck
