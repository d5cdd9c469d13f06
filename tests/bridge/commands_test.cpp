// The bridge's own command bodies against a companion state, called as the shell calls them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "bridge/bodies.hpp"
#include "bridge_support.hpp"
#include "cable/status.hpp"
#include "clipboard/clipboard_messages.hpp"
#include "companion/companion.hpp"
#include "deck/deck_state.hpp"
#include "hub/endpoint_record.hpp"
#include "hub/endpoints.hpp"
#include "obs/obs_config.hpp"
#include "obs/obs_subsystem.hpp"
#include "platform/autostart.hpp"
#include "platform/registry.hpp"
#include "server/service_startup.hpp"
#include "support/emulation.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::bridge {
namespace {

using korvanet::testing::Emulation;
using korvanet::testing::read_text;
using korvanet::testing::write_text;
using nlohmann::json;
using testing::TestApp;

class CommandsTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clipboard::install_clipboard(companion.app, dir.path()));
    ASSERT_TRUE(deck::install_deck(companion.app, dir.path()));
    ASSERT_TRUE(obs::install_obs(companion.app));
    states->manage("pairing", std::make_shared<server::CompanionState>(companion));
    auto endpoint = std::make_shared<server::ServerEndpoint>();
    endpoint->desktop_name = "Studio";
    endpoint->auth_token = companion.auth_token;
    endpoint->lan_addresses = {"203.0.113.9"};  // as registered at start-up; recomputed per call
    states->manage("endpoint", endpoint);
    states->manage("runtime", startup);
  }

  Answer run(const std::string& name, json args = json::object()) {
    auto answer = testing::call(bridge, name, std::move(args));
    if (!answer) {
      ADD_FAILURE() << name << " not handled";
      return fail("not handled");
    }
    return *answer;
  }

  void add_device(const std::string& token, const std::string& id, const std::string& platform) {
    security::Device device{id, "Phone " + id, platform, "2026-01-01T00:00:00.000Z", {}, {}, {}};
    locked().paired_devices[token] = device;
    locked().snapshot.devices.push_back(device);
  }

  server::Runtime runtime;
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  std::shared_ptr<server::ServiceStartup> startup = std::make_shared<server::ServiceStartup>();
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  CommandBridge bridge{runtime.io(), states, app, companion::build_command_bodies(runtime.io(), "127.0.0.1:0")};
};

TEST_F(CommandsTest, PairingWindowOpenedReadAndCancelled) {
  EXPECT_EQ(*run("pairing_status"), json(nullptr));
  const auto first = *run("start_pairing");
  const auto second = *run("start_pairing");
  EXPECT_NE(first.at("id"), second.at("id"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : second.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pin", "desktopId", "desktopName", "pairUrl", "expiresAt"}));
  EXPECT_TRUE(std::regex_match(second.at("pin").get<std::string>(), std::regex("[1-9][0-9]{5}")));
  EXPECT_EQ(*run("pairing_status"), second);  // the same window
  EXPECT_EQ(*run("cancel_pairing"), json(nullptr));
  EXPECT_EQ(*run("pairing_status"), json(nullptr));
  EXPECT_EQ(*run("cancel_pairing"), json(nullptr));  // nothing open
}

TEST_F(CommandsTest, SecurityCodeIsTheFingerprintsFirstTwelveHexDigitsInUpperCase) {
  const std::string fingerprint = companion.app.transport_identity.certificate_sha256();
  ASSERT_EQ(fingerprint.size(), 64u);
  const auto code = run("pairing_security_code")->get<std::string>();
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{12}"))) << code;
  std::string expected = fingerprint.substr(0, 12);
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(code, expected);
  EXPECT_EQ(run("pairing_security_code")->get<std::string>(), code);  // no window needed, never changes
  EXPECT_EQ(security_code("abc"), "ABC");
  EXPECT_EQ(security_code("\xc3\xa9"
                          "0123456789abcdef"),
            "\xc3\xa9"
            "0123456789A");  // characters, not bytes
}

TEST_F(CommandsTest, RevokeDeviceRevokesOnlyAPairedDeviceThatIsNotTheDesktop) {
  add_device("phone-token", "phone-1", "android");
  auto revoked = companion.app.revocation_broadcast.subscribe();
  auto devices = companion.app.device_broadcast.subscribe();
  EXPECT_EQ(*run("revoke_device", {{"deviceId", "nobody"}}), json(false));
  EXPECT_EQ(*run("revoke_device", {{"deviceId", "desktop-dev"}}), json(false));
  EXPECT_TRUE(locked().paired_devices.contains(companion.auth_token));
  EXPECT_EQ(*run("revoke_device", {{"deviceId", "phone-1"}, {"other", 1}}), json(true));
  EXPECT_EQ(revoked.try_recv().value, "phone-token");
  EXPECT_FALSE(locked().paired_devices.contains("phone-token"));
  const auto sent = drain(devices);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("type"), "state.patch");
  EXPECT_EQ(*run("revoke_device", {{"deviceId", "phone-1"}}), json(false));
  const auto missing = run("revoke_device");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), missing_argument_text("revoke_device", "deviceId"));
}

TEST_F(CommandsTest, ServerEndpointKeepsItsRecordAndRecomputesTheLanAddresses) {
  const auto endpoint = *run("server_endpoint");
  std::vector<std::string> keys;
  for (const auto& [key, value] : endpoint.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"baseUrl", "wsUrl", "desktopName", "authToken", "lanAddresses"}));
  EXPECT_EQ(endpoint.at("baseUrl"), "http://127.0.0.1:4177");
  EXPECT_EQ(endpoint.at("wsUrl"), "ws://127.0.0.1:4177/ws");
  EXPECT_EQ(endpoint.at("authToken"), companion.auth_token);
  EXPECT_EQ(endpoint.at("lanAddresses"), json(server::lan_addresses()));
  EXPECT_NE(endpoint.at("lanAddresses"), json::array({"203.0.113.9"}));
}

TEST_F(CommandsTest, RestartIsNeverAnswered) {
  auto pending = testing::send(bridge, "restart_app");
  EXPECT_EQ(pending.handled, Handled::yes);
  EXPECT_EQ(app->restarts, 1);
  EXPECT_FALSE(pending.answered());
  EXPECT_EQ(*pending.answers, 0);
}

TEST_F(CommandsTest, AccessAndShortcutCommandsAnswerFixedValues) {
  const std::string access =
      R"({"supported":false,"granted":true,"requiresInstallation":false,"inputBackend":"native"})";
  for (const char* name : {"accessibility_status", "request_accessibility_access", "repair_accessibility_access"}) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run(name)->dump(), access) << name;
  }
  for (const char* name : {"open_accessibility_settings", "start_shortcut_recording", "stop_shortcut_recording",
                           "open_screen_capture_settings"}) {
    auto pending = testing::send(bridge, name);
    EXPECT_TRUE(pending.answered()) << name;
    EXPECT_EQ(*pending.get(), json(nullptr)) << name;
  }
}

TEST_F(CommandsTest, AutostartIsSetThroughTheFacilityAndReadAgain) {
  const std::string off = R"({"supported":true,"enabled":false,"requiresInstallation":false})";
  const std::string on = R"({"supported":true,"enabled":true,"requiresInstallation":false})";
  EXPECT_EQ(run("autostart_status")->dump(), off);
  EXPECT_EQ(run("set_autostart_enabled", {{"enabled", false}})->dump(), off);  // already off: no error
  EXPECT_EQ(run("set_autostart_enabled", {{"enabled", true}})->dump(), on);
  auto entry = platform::read_user_registry_value(platform::kRunKey, platform::kAutostartEntryName);
  ASSERT_TRUE(entry && *entry);
  EXPECT_NE((*entry)->text.find("korvanet_bridge_tests"), std::string::npos);
  EXPECT_EQ(run("autostart_status")->dump(), on);
  EXPECT_EQ(run("set_autostart_enabled", {{"enabled", false}})->dump(), off);

  // A registry file that cannot be read is kept aside with a line, and the commands go on with an
  // empty registry.
  for (const std::string& broken : {std::string("[broken"), std::string("[]"), std::string("\xff\xfe{}", 4)}) {
    write_text(dir / "emulated-registry.json", broken);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run("autostart_status")->dump(), off);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("emulated-registry.json.corrupt-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u) << err;
    EXPECT_EQ(read_text(kept[0]), broken);
    EXPECT_EQ(err, "[sablecrest] emulated-registry.json could not be read (not a JSON object); kept as " +
                       kept[0].filename().string() + "\n");
    std::filesystem::remove(kept[0]);
    EXPECT_EQ(run("set_autostart_enabled", {{"enabled", true}})->dump(), on);
    EXPECT_EQ(run("set_autostart_enabled", {{"enabled", false}})->dump(), off);
  }
}

TEST_F(CommandsTest, ClipboardSharingIsSavedBeforeItIsSwitchedOn) {
  EXPECT_EQ(*run("clipboard_sharing_enabled"), json(false));
  EXPECT_EQ(*run("set_clipboard_sharing_enabled", {{"enabled", true}}), json(true));
  EXPECT_EQ(*run("clipboard_sharing_enabled"), json(true));
  EXPECT_EQ(read_text(dir / "privacy.json"), R"({"clipboardSharing":true})");  // compact, as its owner writes it

  // A configuration directory that cannot be created: switching off still takes effect.
  write_text(dir / "file", "x");
  korvanet::testing::ScopedEnv broken("KORVANET_CONFIG_DIR", (dir / "file" / "config").string());
  EXPECT_FALSE(run("set_clipboard_sharing_enabled", {{"enabled", false}}));
  EXPECT_EQ(*run("clipboard_sharing_enabled"), json(false));
  EXPECT_FALSE(run("set_clipboard_sharing_enabled", {{"enabled", true}}));
  EXPECT_EQ(*run("clipboard_sharing_enabled"), json(false));  // on only once stored
}

TEST_F(CommandsTest, ObsSettingsKeepThePasswordInsideTheProgram) {
  EXPECT_EQ(run("get_obs_config")->dump(), R"({"host":"127.0.0.1","port":4455,"hasPassword":false})");
  struct Case {
    json password;  // null: left out of the call
    bool stored;
  };
  const std::vector<Case> cases = {
      {nullptr, false},   {"", false},         {" \t\n", false}, {"\xc2\xa0\xe3\x80\x80", false},
      {" secret ", true}, {"p\xc2\xa0", true}, {"x", true},
  };
  ASSERT_EQ(*run("save_obs_config", {{"host", "h"}, {"port", 1}}), json(nullptr));  // no client yet: stored only
  // From here on a running client is handed every saved configuration.
  auto [sender, receiver] = obs::make_obs_command_channel();
  ASSERT_TRUE(obs::obs_command_slot(companion.app)->install(std::move(sender)));
  for (const auto& c : cases) {
    json args = {{"host", "obs.local"}, {"port", 4460}};
    if (!c.password.is_null()) args["password"] = c.password;
    ASSERT_EQ(*run("save_obs_config", args), json(nullptr)) << args.dump();
    const auto view = *run("get_obs_config");
    EXPECT_EQ(view.dump(),
              std::string(R"({"host":"obs.local","port":4460,"hasPassword":)") + (c.stored ? "true" : "false") + "}");
    EXPECT_FALSE(view.contains("password"));
    const obs::ObsConfig expected{"obs.local", 4460,
                                  c.stored ? std::optional<std::string>(c.password.get<std::string>()) : std::nullopt};
    EXPECT_EQ(obs::load_obs_config(dir.path()), expected);
    EXPECT_EQ(receiver.try_recv(), obs::ObsCommand(obs::ConfigUpdate{expected})) << args.dump();
  }
  EXPECT_EQ(read_text(dir / "obs.json"), "{\n  \"host\": \"obs.local\",\n  \"port\": 4460,\n  \"password\": \"x\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "obs.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(run("save_obs_config", {{"host", "h"}, {"port", 65536}}));
  EXPECT_EQ(obs::load_obs_config(dir.path()).host, "obs.local");  // the refused call saved and sent nothing
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST_F(CommandsTest, AnUnusableStartModeFileReadsAsExtended) {
  for (const char* text : {"\"sideways\"", "{not json", ""}) {
    write_text(dir / "second-screen-mode.json", text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(*run("second_screen_start_mode"), json("extended")) << text;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << text;  // nothing is reported
    EXPECT_TRUE(std::filesystem::exists(dir / "second-screen-mode.json")) << text;
  }
  ASSERT_EQ(*run("set_second_screen_start_mode", {{"mode", "mirror"}}), json(nullptr));
  EXPECT_EQ(*run("second_screen_start_mode"), json("mirror"));
}

TEST_F(CommandsTest, LinksOpenTheirTargetsThroughTheShell) {
  auto& emulation = Emulation::get();
  emulation.take_journal();
  struct Case {
    const char* command;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"open_usb_setup_guide", "https://korvanet.app/guides.html?usbPlatform=windows#usb-reconnect"},
      {"open_windows_setup_guide", "https://korvanet.app/guides.html#windows"},
      {"open_windows_second_screen_guide", "https://korvanet.app/guides.html#windows-second-screen"},
      {"open_vigembus_download", "https://github.com/nefarius/ViGEmBus/releases/latest"},
      {"open_update_destination", "https://korvanet.app/#releases"},  // a plain install
      {"open_usb_setup_guide", "https://korvanet.app/guides.html?usbPlatform=windows#usb-reconnect"},
  };
  for (const auto& c : cases) EXPECT_EQ(*run(c.command), json(nullptr)) << c.command;
  const auto journal = emulation.take_journal();
  ASSERT_EQ(journal.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(journal[i], (json{{"effect", "link_open"}, {"target", cases[i].target}}));
  }
  // The emulated desktop has no handler for the Store's scheme.
  const auto store = run("open_apple_devices_store");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(),
            "could not open Apple Devices in Microsoft Store: No application is associated with the "
            "specified file for this operation.");
  EXPECT_EQ(update_destination(true), "ms-windows-store://pdp/?ProductId=9NKORVANET00");
  EXPECT_EQ(update_destination(false), "https://korvanet.app/#releases");

  emulation.take_journal();
  EXPECT_EQ(*run("open_windows_network_settings"), json(nullptr));
  EXPECT_EQ(emulation.take_journal(), (std::vector<json>{{{"effect", "process_start"},
                                                          {"program", "explorer.exe"},
                                                          {"arguments", {"ms-settings:windowsdefender"}}}}));
}

TEST_F(CommandsTest, ThePreflightStatusReadsTheStartedFlagWhenItRuns) {
  const auto before = *run("startup_preflight_status");
  EXPECT_EQ(before.at("developmentMode"), false);
  EXPECT_EQ(before.at("platform"), "windows");
  EXPECT_EQ(before.at("servicesStarted"), false);
  EXPECT_EQ(before.at("canStart"), true);
  std::vector<std::string> ids;
  for (const auto& row : before.at("checks")) {
    ids.push_back(row.at("id"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : row.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "detail", "state", "required"}));
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"installation", "input", "network", "usb", "drivers", "webcam", "connections"}));
  EXPECT_EQ(before.at("checks")[6].at("state"), "pending");
  startup->started->store(true);
  const auto after = *run("startup_preflight_status");
  EXPECT_EQ(after.at("servicesStarted"), true);
  EXPECT_EQ(after.at("checks")[6].at("state"), "ready");
  // Running: the start command answers the checklist at once and starts nothing.
  startup->starting->store(true);
  EXPECT_EQ(run("start_companion_services")->at("servicesStarted"), true);
  EXPECT_EQ(*startup->startup_error->lock_or_fatal(), std::nullopt);
}

TEST_F(CommandsTest, InstallersAnswerTheirSentenceOrError) {
  const auto usb = run("setup_android_usb");
  ASSERT_FALSE(usb);
  // Nothing is attached to the emulated desktop.
  EXPECT_EQ(usb.error(),
            "Connect and unlock your Android device, open Korvanet on it, then try Set up Android USB again.");
  CommandBodies bodies = companion::build_command_bodies(runtime.io());
  bodies.set("setup_windows_components", installer_command([]() -> Result<std::string> { return "All set."; }));
  bodies.set("setup_android_usb",
             installer_command([]() -> Result<std::string> { return fail("Windows approval was cancelled."); }));
  CommandBridge scripted(runtime.io(), states, app, std::move(bodies));
  EXPECT_EQ(*testing::call(scripted, "setup_windows_components").value(), json("All set."));
  EXPECT_EQ(testing::call(scripted, "setup_android_usb").value().error(), "Windows approval was cancelled.");
}

TEST_F(CommandsTest, ScreenCaptureAccessRunsOneStepOnTheMainThread) {
  auto pending = testing::send(bridge, "request_screen_capture_access");
  while (app->queued_steps() == 0 && !pending.answered()) std::this_thread::yield();
  EXPECT_FALSE(pending.answered());
  app->run_steps();
  EXPECT_EQ(*pending.get(), json(true));

  auto dropped = testing::send(bridge, "request_screen_capture_access");
  while (app->queued_steps() == 0 && !dropped.answered()) std::this_thread::yield();
  app->run_steps(false);
  EXPECT_EQ(dropped.get().error(), "Screen Recording request was cancelled before completion");

  app->refuse_steps = true;
  EXPECT_EQ(testing::call(bridge, "request_screen_capture_access")->error(),
            "could not schedule Screen Recording request: the event loop has ended");
}

TEST_F(CommandsTest, TestingAnActionRunsItOnceResolvedAndAnswersItsRefusal) {
  auto& emulation = Emulation::get();
  emulation.take_journal();
  EXPECT_EQ(*run("test_deck_action", {{"action", {{"type", "hotkey"}, {"keys", {"ctrl", "c"}}}}}), json(nullptr));
  const auto journal = emulation.take_journal();
  ASSERT_EQ(journal.size(), 4u);  // two keys down, two up
  EXPECT_EQ(journal[0].at("effect"), "key_input");
  EXPECT_EQ(run("test_deck_action", {{"action", json::array()}}).error(), "deck action has no type");
  EXPECT_EQ(run("test_deck_action", {{"action", {{"type", "page_switch"}, {"pageId", "nowhere"}}}}).error().empty(),
            false);
  EXPECT_TRUE(emulation.take_journal().empty());
}

TEST_F(CommandsTest, UnbuiltSubsystemsAnswerAsADesktopWithoutThem) {
  EXPECT_EQ(*run("second_screen_status"), json::array());
  EXPECT_EQ(run("stop_second_screen", {{"sessionId", "s"}}).error(), "Second Screen session is no longer active");
  EXPECT_EQ(*run("second_screen_start_mode"), json("extended"));
  EXPECT_EQ(run("set_second_screen_start_mode", {{"mode", "primary"}}).error(), "Choose Extended or Mirror.");
  EXPECT_EQ(*run("set_second_screen_start_mode", {{"mode", "mirror"}}), json(nullptr));
  EXPECT_EQ(*run("second_screen_start_mode"), json("mirror"));
  EXPECT_EQ(run("usb_connection_status")->dump(),
            R"({"iosBackendAvailable":false,"iosDevices":0,"iosActiveConnections":0,"iosLastError":null,)"
            R"("androidActiveConnections":0,"androidLastError":null})");
  EXPECT_EQ(run("camera_status")->at("sourceDeviceId"), json(nullptr));
  EXPECT_EQ(run("camera_audio_status")->at("available"), false);
  EXPECT_EQ(run("install_camera_audio").error(), "Automatic audio installation is not available on this platform");
  // The computer-link states are not registered until that subsystem lands.
  EXPECT_EQ(run("computer_layout").error(), missing_state_text("computer_layout", "layout"));
  EXPECT_EQ(run("unlink_computer", {{"id", "c"}, {"localOnly", true}}).error(),
            missing_state_text("unlink_computer", "links"));
  // The whole-deck save reads its record at the argument's place.
  EXPECT_EQ(run("save_deck_config", {{"profiles", {{{"id", 5}}}}})
                .error()
                .rfind(invalid_argument_text("save_deck_config", "profiles", ""), 0),
            0u);
}

TEST_F(CommandsTest, UsbConnectionStatusCopiesTheStatesCableStatus) {
  auto board = std::make_shared<cable::UsbStatusBoard>();
  ASSERT_TRUE(companion.app.subsystems->provide(board));
  board->set_ios_device_count(2);
  board->usb_connection_opened("ios");
  board->set_android_last_error("invalid Android USB frame length");
  EXPECT_EQ(run("usb_connection_status")->dump(),
            R"({"iosBackendAvailable":true,"iosDevices":2,"iosActiveConnections":1,"iosLastError":null,)"
            R"("androidActiveConnections":0,"androidLastError":"invalid Android USB frame length"})");
}

}  // namespace
}  // namespace korvanet::bridge
