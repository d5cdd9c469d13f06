#include "deck/deck_messages.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "deck/deck_press.hpp"
#include "deck/deck_state.hpp"
#include "deck/store.hpp"
#include "support/emulation.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::deck {
namespace {

using nlohmann::json;
using testing::Emulation;

DeckButton button(std::string id, std::vector<json> actions) {
  return DeckButton{std::move(id), "Label", std::nullopt, "#334155", std::move(actions)};
}

std::vector<Profile> test_deck() {
  DeckPage a{
      "a",
      "A",
      4,
      {button("go", {{{"type", "page_switch"}, {"pageId", "b"}}}),
       button("keys", {{{"type", "hotkey"}, {"keys", {"ctrl", "c"}}},
                       {{"type", "open_url"}, {"url", " https://example.com/path "}}}),
       button("three", {{{"type", "volume_up"}}, {{"type", "obs_record_toggle"}}, {{"type", "volume_down"}}}),
       button("half", {{{"type", "page_switch"}, {"pageId", "b"}}, {{"type", "page_switch"}, {"pageId", "nope"}}}),
       button("away", {{{"type", "profile_switch"}, {"profileId", "other"}}}),
       button("bad", {{{"type", "volume_up"}}, {{"type", "open_url"}, {"url", "ftp://example.com"}}})}};
  DeckPage b{"b", "B", 4, {button("back", {{{"type", "page_switch"}, {"pageId", "a"}}})}};
  DeckPage c{"c", "C", 4, {button("elsewhere", {{{"type", "page_switch"}, {"pageId", "b"}}})}};
  return {Profile{"main", "Main", "a", {a, b}}, Profile{"other", "Other", "c", {c}}};
}

class DeckMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_deck_message_handlers(*dispatcher);
    companion.app.dispatcher = dispatcher;
    ASSERT_TRUE(install_deck(companion.app, dir.path()));
    auto& s = locked();
    s.paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    live_deck(s.snapshot).profiles = test_deck();
    live_deck(s.snapshot).active_profile_id = "main";
    s.snapshot.music = {{"isPlaying", false}};
    emulation.take_journal();
  }

  server::ServerState& locked() { return *companion.app.state->lock_or_fatal(); }
  const Profile& profile(const std::string& id) {
    for (const auto& p : live_deck(locked().snapshot).profiles) {
      if (p.id == id) return p;
    }
    throw std::runtime_error("no profile " + id);
  }
  json stored_deck() { return json::parse(testing::read_text(dir / kDeckFileName)); }

  std::vector<json> dispatch(const json& message) { return dispatch_text(message.dump()); }
  std::vector<json> dispatch_text(const std::string& text) {
    boost::asio::co_spawn(runtime.io(), server::handle_device_message({companion.app, "phone", text, false}),
                          boost::asio::use_future)
        .get();
    std::vector<json> out;
    for (auto item = rx.try_recv(); item.has_value(); item = rx.try_recv()) out.push_back(json::parse(item.value));
    return out;
  }

  Emulation& emulation = Emulation::get();
  testing::TempDir dir;
  testing::ScopedEnv config_env{"KORVANET_CONFIG_DIR", dir.path().string()};
  server::Runtime runtime;
  server::CompanionState companion = server::build_companion_state({dir.path()}).value();
  BroadcastReceiver<std::string> rx = companion.app.device_broadcast.subscribe();
};

TEST_F(DeckMessagesTest, APageSwitchButtonChangesThePageSavesAndEndsWithOnePatch) {
  const auto sent = dispatch({{"type", "button.invoke"}, {"buttonId", "go"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.patch");
  EXPECT_EQ(sent[0]["state"]["activeProfileId"], "main");
  EXPECT_EQ(sent[0]["state"]["profiles"][0]["activePageId"], "b");
  EXPECT_EQ(sent[0]["state"]["music"], (json{{"isPlaying", false}}));
  EXPECT_TRUE(sent[0]["state"].contains("obs"));
  EXPECT_EQ(profile("main").active_page_id, "b");
  EXPECT_EQ(stored_deck()["profiles"][0]["activePageId"], "b");
  EXPECT_TRUE(emulation.take_journal().empty());
}

TEST_F(DeckMessagesTest, HotkeyThenWebAddressReachTheDesktopInOrder) {
  const auto sent = dispatch({{"type", "button.invoke"}, {"buttonId", "keys"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "state.patch");
  const auto journal = emulation.take_journal();
  ASSERT_EQ(journal.size(), 5u);
  std::vector<bool> key_up;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(journal[i]["effect"], "key_input");
    key_up.push_back(journal[i]["keyUp"].get<bool>());
  }
  EXPECT_EQ(key_up, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(journal[1]["virtualKey"], 0x43);  // C, inside the held modifier
  EXPECT_EQ(journal[0]["virtualKey"], journal[3]["virtualKey"]);
  EXPECT_EQ(journal[4]["effect"], "shell_open");
  EXPECT_EQ(journal[4]["target"], "https://example.com/path");  // trimmed
  EXPECT_EQ(journal[4]["parameters"], "");
}

TEST_F(DeckMessagesTest, AFailedActionIsReportedAndTheOthersStillRun) {
  const auto sent = dispatch({{"type", "button.invoke"}, {"buttonId", "three"}});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"type", "error"},
                           {"code", "deck_action_failed"},
                           {"message", "OBS client is not running"},
                           {"targetToken", "phone"}}));
  EXPECT_EQ(sent[1]["type"], "state.patch");
  std::vector<int> keys;
  for (const auto& entry : emulation.take_journal()) keys.push_back(entry["virtualKey"].get<int>());
  EXPECT_EQ(keys, (std::vector<int>{175, 175, 174, 174}));
}

TEST_F(DeckMessagesTest, PressFailuresAnswerTheSenderWithoutAPatch) {
  const std::string gone = "Deck button no longer exists. Refresh the mobile deck.";
  auto sent = dispatch({{"type", "button.invoke"}, {"buttonId", "nothing"}});
  EXPECT_EQ(sent,
            (std::vector<json>{
                {{"type", "error"}, {"code", "deck_action_invalid"}, {"message", gone}, {"targetToken", "phone"}}}));

  // A refused action stops the press before any of its actions runs; nothing is stored.
  sent = dispatch({{"type", "button.invoke"}, {"buttonId", "bad"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "open URL action must use HTTP or HTTPS");
  EXPECT_TRUE(emulation.take_journal().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / kDeckFileName));

  // The first switch stays applied and stored; the second names no page of the active profile.
  sent = dispatch({{"type", "button.invoke"}, {"buttonId", "half"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "Deck action targets missing page nope");
  EXPECT_EQ(profile("main").active_page_id, "b");
  EXPECT_EQ(stored_deck()["profiles"][0]["activePageId"], "b");
}

TEST_F(DeckMessagesTest, MessagesWithoutATextIdAreIgnored) {
  for (const json& message : {json{{"type", "button.invoke"}, {"buttonId", 42}}, json{{"type", "button.invoke"}},
                              json{{"type", "deck.page.select"}, {"pageId", nullptr}}}) {
    EXPECT_TRUE(dispatch(message).empty()) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / kDeckFileName));
}

TEST_F(DeckMessagesTest, PageSelectionRules) {
  struct Case {
    const char* page;
    bool answered;
    const char* active_after;
  };
  const std::vector<Case> cases = {
      {"c", false, "a"},   // a page of another, inactive profile
      {"zz", false, "a"},  // no such page
      {"b", true, "b"},    // another page of the active profile
      {"b", true, "b"},    // the page already active: stored and sent again
      {"A", false, "b"},   // ids compare by bytes
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / kDeckFileName);
    const auto sent = dispatch({{"type", "deck.page.select"}, {"pageId", c.page}});
    EXPECT_EQ(profile("main").active_page_id, c.active_after) << c.page;
    EXPECT_EQ(live_deck(locked().snapshot).active_profile_id, "main");
    if (!c.answered) {
      EXPECT_TRUE(sent.empty()) << c.page;
      EXPECT_FALSE(std::filesystem::exists(dir / kDeckFileName)) << c.page;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.page;
    EXPECT_EQ(sent[0]["type"], "state.patch");
    EXPECT_EQ(sent[0]["state"].size(), 1u);  // profiles only
    EXPECT_EQ(sent[0]["state"]["profiles"][0]["activePageId"], c.active_after);
    EXPECT_EQ(stored_deck()["profiles"][0]["activePageId"], c.active_after);
  }
}

TEST_F(DeckMessagesTest, ABurstOfPageSelectionsEndsInFewPatchesOfTheLastState) {
  constexpr int kSelections = 300;
  std::vector<std::future<void>> running;
  for (int i = 0; i < kSelections; ++i) {
    const std::string text = json{{"type", "deck.page.select"}, {"pageId", i % 2 == 0 ? "b" : "a"}}.dump();
    running.push_back(boost::asio::co_spawn(
        runtime.io(), server::handle_device_message({companion.app, "phone", text, false}), boost::asio::use_future));
  }
  for (auto& r : running) r.get();
  std::vector<json> patches;
  for (auto item = rx.try_recv(); item.kind != Received<std::string>::Kind::empty; item = rx.try_recv()) {
    ASSERT_EQ(item.kind, Received<std::string>::Kind::value) << "the receiver fell behind";
    patches.push_back(json::parse(item.value));
  }
  // One per 16 selections at most, and the last one shows the deck as it ended.
  ASSERT_FALSE(patches.empty());
  EXPECT_LE(patches.size(), static_cast<std::size_t>(kSelections / 16 + 1));
  EXPECT_EQ(patches.back().at("state").at("profiles"), profiles_to_value(live_deck(locked().snapshot).profiles));
}

TEST_F(DeckMessagesTest, AFailedStoreKeepsThePreviousDeckLive) {
  // The configuration directory cannot be created: a file stands where it would be.
  testing::write_text(dir / "blocked", "");
  testing::ScopedEnv blocked{"KORVANET_CONFIG_DIR", (dir / "blocked" / "config").string()};

  auto sent = dispatch({{"type", "deck.page.select"}, {"pageId", "b"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["code"], "deck_action_invalid");
  EXPECT_EQ(sent[0]["targetToken"], "phone");
  EXPECT_TRUE(sent[0]["message"].get<std::string>().starts_with("could not create configuration directory: "));
  EXPECT_EQ(profile("main").active_page_id, "a");

  sent = dispatch({{"type", "button.invoke"}, {"buttonId", "away"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["code"], "deck_action_invalid");
  EXPECT_EQ(live_deck(locked().snapshot).active_profile_id, "main");
}

TEST_F(DeckMessagesTest, AProfileSwitchPatchCarriesTheNewActiveProfile) {
  const auto sent = dispatch({{"type", "button.invoke"}, {"buttonId", "away"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"]["activeProfileId"], "other");
  // A page switch applies to the active profile, whichever profile holds the button.
  const auto again = dispatch({{"type", "button.invoke"}, {"buttonId", "go"}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["message"], "Deck action targets missing page b");
  EXPECT_EQ(profile("other").active_page_id, "c");
}

TEST_F(DeckMessagesTest, TestingOneActionResolvesItLikeAPress) {
  const auto drain = [&] {
    std::vector<json> out;
    for (auto item = rx.try_recv(); item.has_value(); item = rx.try_recv()) out.push_back(json::parse(item.value));
    return out;
  };
  auto switched = test_deck_action(companion, {{"type", "page_switch"}, {"pageId", "b"}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_FALSE(switched->has_value());
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["state"]["profiles"][0]["activePageId"], "b");
  EXPECT_EQ(stored_deck()["profiles"][0]["activePageId"], "b");

  auto to_run = test_deck_action(companion, {{"type", "volume_up"}});
  ASSERT_TRUE(to_run);
  EXPECT_EQ(**to_run, (json{{"type", "volume_up"}}));
  EXPECT_EQ(drain().size(), 1u);
  EXPECT_TRUE(emulation.take_journal().empty());  // handed back, not run

  for (const json& refused : {json::array(), json{{"type", "page_switch"}, {"pageId", "c"}}}) {
    auto r = test_deck_action(companion, refused);
    ASSERT_FALSE(r);
    EXPECT_TRUE(drain().empty());
  }
  EXPECT_EQ(test_deck_action(companion, json::array()).error(), "deck action has no type");
}

}  // namespace
}  // namespace korvanet::deck
