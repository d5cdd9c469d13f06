#include "deck/execution.hpp"

#include <gtest/gtest.h>

#include "obs/obs_commands.hpp"
#include "support/emulation.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::deck {
namespace {

using nlohmann::json;
using testing::Emulation;
using testing::ScopedEnv;
using testing::TempDir;

TEST(QuoteWindowsArgument, StandardCommandLineRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"C:\\dir\\file.txt", "C:\\dir\\file.txt"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"no\u00a0break", "\"no\u00a0break\""},  // any Unicode white space
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},            // n backslashes before a quote: 2n + 1
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // trailing backslashes doubled
      {"x\\\\y z", "\"x\\\\y z\""},            // backslashes before another character stay
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
}

TEST(ExpandEnvironmentReferences, SetNamesAreReplacedOthersStay) {
  ScopedEnv set{"KORVANET_TEST_ROOT", std::string("C:\\Tools")};
  ScopedEnv unset{"KORVANET_TEST_UNSET", std::nullopt};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%KORVANET_TEST_ROOT%\\app.exe", "C:\\Tools\\app.exe"},
      {"%KORVANET_TEST_UNSET%\\app.exe", "%KORVANET_TEST_UNSET%\\app.exe"},
      {"100%", "100%"},
      {"%%x", "%%x"},
      {"a%KORVANET_TEST_ROOT%b%KORVANET_TEST_ROOT%", "aC:\\ToolsbC:\\Tools"},
      {"%KORVANET_TEST_UNSET%KORVANET_TEST_ROOT%", "%KORVANET_TEST_UNSET%KORVANET_TEST_ROOT%"},
  };
  for (const auto& [path, expanded] : cases) EXPECT_EQ(expand_environment_references(path), expanded) << path;
}

class ApplicationResolution : public ::testing::Test {
 protected:
  static std::filesystem::path make(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    testing::write_text(path, "");
    return path;
  }
  Emulation& emulation = Emulation::get();
  TempDir user;
  TempDir all_users;
  ScopedEnv appdata{"APPDATA", user.path().string()};
  ScopedEnv programdata{"PROGRAMDATA", all_users.path().string()};
  std::filesystem::path user_menu = user.path() / "Microsoft" / "Windows" / "Start Menu" / "Programs";
  std::filesystem::path all_menu = all_users.path() / "Microsoft" / "Windows" / "Start Menu" / "Programs";
};

TEST_F(ApplicationResolution, ResolutionTable) {
  const auto existing = make(user.path() / "tool");
  const auto user_shortcut = make(user_menu / "Games" / "Deep" / "Editor.LNK");
  make(all_menu / "editor.lnk");
  const auto all_only = make(all_menu / "viewer.lnk");
  make(user_menu / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "buried.lnk");  // folder at depth 7
  const std::vector<std::pair<std::string, std::string>> cases = {
      {existing.string(), existing.string()},             // an existing file, even without extension
      {"notepad", "C:\\Windows\\System32\\notepad.exe"},  // the program locator's first line
      {"NOTEPAD", "C:\\Windows\\System32\\notepad.exe"},
      {"editor", user_shortcut.string()},  // the user's Start Menu first
      {"viewer", all_only.string()},
      {"buried", "buried"},
      {"unknown", "unknown"},
      {"notepad.exe", "notepad.exe"},  // an extension skips both look-ups
      {"dir\\editor", "dir\\editor"},  // so does a separator
  };
  for (const auto& [path, target] : cases) EXPECT_EQ(resolve_application_path(path), target) << path;
}

TEST_F(ApplicationResolution, LaunchesGoDirectlyOrThroughTheShell) {
  const auto shortcut = make(user_menu / "Editor.lnk");
  const obs::ObsCommandSlot obs;
  emulation.take_journal();
  EXPECT_TRUE(execute_deck_action({{"type", "open_app"}, {"path", "\"notepad\""}, {"args", {"a b", "", "c"}}}, obs));
  EXPECT_TRUE(execute_deck_action({{"type", "open_app"}, {"path", "editor"}, {"args", {"x y", "z"}}}, obs));
  EXPECT_TRUE(execute_deck_action({{"type", "open_app"}, {"path", "editor"}, {"args", "ignored"}}, obs));
  const auto journal = emulation.take_journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], (json{{"effect", "process_start"},
                              {"program", "C:\\Windows\\System32\\notepad.exe"},
                              {"arguments", {"a b", "", "c"}}}));
  EXPECT_EQ(journal[1]["effect"], "shell_open");
  EXPECT_EQ(journal[1]["target"], shortcut.string());
  EXPECT_EQ(journal[1]["parameters"], "\"x y\" z");
  EXPECT_EQ(journal[2]["parameters"], "");

  const auto missing = execute_deck_action({{"type", "open_app"}, {"path", "missing.EXE"}}, obs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not launch application: The system cannot find the file specified. (os error 2)");
  EXPECT_TRUE(emulation.take_journal().empty());
}

TEST(ExecuteDeckAction, OutcomesByType) {
  const obs::ObsCommandSlot obs;  // no OBS client
  Emulation::get().take_journal();
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"type", "volume_mute"}}, ""},
      {{{"type", "media_play_pause"}}, "media command was not handled: play_pause"},  // no media session
      {{{"type", "media_next"}}, "media command was not handled: next"},
      {{{"type", "page_switch"}, {"pageId", "a"}}, "unsupported deck action: page_switch"},
      {{{"type", "profile_switch"}, {"profileId", "a"}}, "unsupported deck action: profile_switch"},
      {{{"type", "open_url"}, {"url", "https://refused.example/"}},
       "Windows could not launch application (ShellExecute error 2)"},
      {{{"type", "open_url"}, {"url", "ftp://example.com/"}}, "open URL action must use HTTP or HTTPS"},
      {{{"type", "obs_record_toggle"}}, "OBS client is not running"},
      {{{"type", "hotkey"}, {"keys", {"ctrl", "v"}}}, ""},
      {json::array(), "deck action has no type"},
  };
  for (const auto& [action, error] : cases) {
    const auto result = execute_deck_action(action, obs);
    EXPECT_EQ(result ? std::string() : result.error(), error) << action;
  }
}

TEST(ExecuteDeckAction, ObsActionsAreQueuedForTheClient) {
  obs::ObsCommandSlot slot;
  std::optional<obs::ObsCommandReceiver> receiver;
  {
    auto [sender, rx] = obs::make_obs_command_channel();
    slot.install(std::move(sender));
    receiver.emplace(std::move(rx));
  }
  EXPECT_TRUE(execute_deck_action({{"type", "obs_scene_switch"}, {"sceneName", " Live "}}, slot));
  EXPECT_TRUE(execute_deck_action({{"type", "obs_source_toggle"}, {"sceneName", "S"}, {"sourceName", "Cam"}}, slot));
  EXPECT_TRUE(execute_deck_action({{"type", "obs_mute_toggle"}, {"inputName", "Mic"}}, slot));
  EXPECT_TRUE(execute_deck_action({{"type", "obs_stream_toggle"}}, slot));
  EXPECT_EQ(receiver->try_recv(), obs::ObsCommand(obs::SceneSwitch{" Live "}));  // names as stored
  EXPECT_EQ(receiver->try_recv(), obs::ObsCommand(obs::SourceToggle{"S", "Cam"}));
  EXPECT_EQ(receiver->try_recv(), obs::ObsCommand(obs::MuteToggle{"Mic"}));
  EXPECT_EQ(receiver->try_recv(), obs::ObsCommand(obs::StreamToggle{}));
  receiver.reset();
  EXPECT_EQ(execute_deck_action({{"type", "obs_record_toggle"}}, slot).error(),
            "Failed to dispatch OBS action: channel closed");
}

TEST(OpenLinkWithShell, OpensThroughThePlatform) {
  Emulation::get().take_journal();
  EXPECT_TRUE(open_link_with_shell("the guide", "https://example.com/guide"));
  const auto journal = Emulation::get().take_journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["effect"], "link_open");
}

}  // namespace
}  // namespace korvanet::deck
