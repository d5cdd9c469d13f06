#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/emulated/display_model.hpp"
#include "platform/emulated/display_tools.hpp"
#include "second_screen/display_controller.hpp"
#include "second_screen/display_layout.hpp"
#include "second_screen/session_manager.hpp"
#include "second_screen/touch_input.hpp"
#include "second_screen/video_streamer.hpp"
#include "support/fake_mouse.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::second_screen {
namespace {

using nlohmann::json;

json monitor(const char* name, int x, int width, bool primary, const char* adapter = "Generic adapter") {
  return {{"deviceName", name}, {"x", x}, {"y", 0}, {"width", width}, {"height", 1080}, {"primary", primary},
          {"adapter", adapter}};
}

json virtual_adapter(const char* name) {
  return {{"deviceName", name},
          {"description", "Korvanet Virtual Display"},
          {"modes",
           {{{"width", 1920}, {"height", 1080}, {"frequency", 60}},
            {{"width", 2388}, {"height", 1668}, {"frequency", 120}},
            {{"width", 2388}, {"height", 1668}, {"frequency", 60}}}}};
}

// The programs run, as "<file name> <arguments...>".
class RecordingTools final : public platform::DisplayTools {
 public:
  explicit RecordingTools(platform::DisplayTools& inner) : inner_(inner) {}
  Result<platform::ToolOutcome> run_and_wait(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) override {
    record(program, arguments);
    return inner_.run_and_wait(program, arguments);
  }
  Result<std::unique_ptr<platform::ToolChild>> start(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments) override {
    record(program, arguments);
    return inner_.start(program, arguments);
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : runs()) n += r.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void record(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::string line = program.filename().string();
    for (const auto& a : arguments) line += " " + a;
    std::lock_guard lock(mutex_);
    runs_.push_back(line);
  }
  platform::DisplayTools& inner_;
  std::mutex mutex_;
  std::vector<std::string> runs_;
};

// One emulated desktop per test: its displays, its programs, a mouse, waits that only count.
struct Desk {
  json description;
  platform::emulated::DisplayModel displays;
  platform::emulated::EmulatedDisplayTools emulated;
  RecordingTools tools{emulated};
  korvanet::testing::FakeMouse mouse;
  std::string mode = "extended";
  bool packaged = false;
  std::mutex waits_mutex;
  std::vector<std::chrono::milliseconds> waits;
  std::function<void(std::chrono::milliseconds)> on_wait;
  DisplayHost host;

  explicit Desk(json d) : description(std::move(d)), displays(description), emulated(description, displays) {
    host.displays = &displays;
    host.tools = &tools;
    host.mouse = &mouse;
    host.sleep = [this](std::chrono::milliseconds wait) {
      {
        std::lock_guard lock(waits_mutex);
        waits.push_back(wait);
      }
      if (on_wait) on_wait(wait);
    };
    host.start_mode = [this] { return mode; };
    host.packaged = [this] { return packaged; };
  }
  ~Desk() { shutdown_second_screen(host); }
  std::vector<DisplayRecord> records() { return list_display_records(displays); }
};

json two_adapter_desk(json controller = {{"task", true}}) {
  return {{"monitors", {monitor("\\\\.\\DISPLAY1", 0, 1920, true)}},
          {"displayAdapters", {virtual_adapter("\\\\.\\DISPLAY5"), virtual_adapter("\\\\.\\DISPLAY6")}},
          {"displayController", controller}};
}

class Sessions : public ::testing::Test {
 protected:
  korvanet::testing::TempDir dir;
  // The controller program is installed (as a file the emulated desktop runs) unless a test says otherwise.
  korvanet::testing::ScopedEnv controller{"KORVANET_DISPLAY_CONTROLLER", controller_file().string()};
  korvanet::testing::ScopedEnv program_files{"ProgramFiles", std::nullopt};
  korvanet::testing::ScopedEnv program_files_x86{"ProgramFiles(x86)", std::nullopt};
  korvanet::testing::ScopedEnv program_w6432{"ProgramW6432", std::nullopt};
  korvanet::testing::ScopedEnv local_app_data{"LOCALAPPDATA", std::nullopt};

  void SetUp() override { (*second_screen_sessions().sessions.lock())->clear(); }
  std::filesystem::path controller_file() {
    const auto path = dir.path() / "KorvanetIddController.exe";
    korvanet::testing::write_text(path, "");
    return path;
  }
  std::string missing_controller() { return (dir.path() / "missing.exe").string(); }
};

TEST_F(Sessions, ControllerIsLookedForInOrderAndAMissingSettingIsSkipped) {
  korvanet::testing::ScopedEnv files{"ProgramFiles", "/pf"};
  korvanet::testing::ScopedEnv local{"LOCALAPPDATA", "/local"};
  korvanet::testing::ScopedEnv missing{"KORVANET_DISPLAY_CONTROLLER", missing_controller()};
  std::vector<std::string> paths;
  for (const auto& p : display_controller_path()) paths.push_back(p.string());
  ASSERT_GE(paths.size(), 7u);
  EXPECT_EQ(paths.front(), (dir.path() / "missing.exe").string());
  const std::vector<std::string> tail(paths.end() - 4, paths.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"/pf/Korvanet/KorvanetIddController.exe",
                                            "/pf/Korvanet Display Driver/KorvanetIddController.exe",
                                            "/local/Programs/Korvanet/KorvanetIddController.exe",
                                            "/local/Programs/Korvanet Display Driver/KorvanetIddController.exe"}));
  EXPECT_FALSE(find_display_controller());
  korvanet::testing::ScopedEnv found{"LOCALAPPDATA", dir.path().string()};
  std::filesystem::create_directories(dir.path() / "Programs" / "Korvanet Display Driver");
  korvanet::testing::write_text(dir.path() / "Programs" / "Korvanet Display Driver" / "KorvanetIddController.exe", "");
  EXPECT_EQ(find_display_controller().value_or("").string(),
            (dir.path() / "Programs" / "Korvanet Display Driver" / "KorvanetIddController.exe").string());
}

TEST_F(Sessions, StartModeNeedsTheDriverForExtended) {
  EXPECT_EQ(validate_start_mode("extended", true).value(), false);
  EXPECT_EQ(validate_start_mode("mirror", false).value(), true);
  EXPECT_TRUE(
      validate_start_mode("extended", false).error().starts_with("Extended mode needs the Windows display driver"));
  EXPECT_EQ(validate_start_mode("Mirror", true).error(), "Choose Extended or Mirror.");
}

TEST_F(Sessions, ModeScoreFavoursAspectThenAreaThenRate) {
  const std::vector<platform::DisplayMode> modes = {
      {0, 0, 1920, 1080, 32, 60}, {0, 0, 2388, 1668, 32, 120}, {0, 0, 2388, 1668, 32, 60}, {0, 0, 2388, 1668, 32, 60}};
  auto best = best_display_mode(modes, 2388, 1668, 120);
  ASSERT_TRUE(best);
  EXPECT_EQ(std::pair(best->width, best->frequency), std::pair(2388u, 60u));
  // Equal scores: the earlier mode wins (index 2, not 3); a zero height aims at width / 1.
  const std::vector<platform::DisplayMode> tied = {
      {0, 0, 0, 1080, 32, 60}, {1, 0, 1000, 10, 32, 60}, {2, 0, 1000, 10, 32, 60}};
  EXPECT_EQ(best_display_mode(tied, 1000, 0, 60)->x, 1);
  EXPECT_FALSE(best_display_mode({{0, 0, 0, 0, 32, 60}}, 1, 1, 60));
}

TEST_F(Sessions, PresentMonitorStartsWithoutTheControllerAndGetsThePhoneMode) {
  Desk desk(
      json{{"monitors",
            {monitor("\\\\.\\DISPLAY1", 0, 1920, true),
             json{{"deviceName", "\\\\.\\DISPLAY5"},
                  {"x", 1920},
                  {"width", 1920},
                  {"height", 1080},
                  {"adapter", "Korvanet Virtual Display"},
                  {"modes",
                   {{{"width", 1920}, {"height", 1080}}, {{"width", 2388}, {"height", 1668}, {"frequency", 60}}}}}}}});
  auto status = start_second_screen("token-a", {}, desk.host);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(desk.tools.runs(), std::vector<std::string>{});
  EXPECT_TRUE(status->is_active);
  EXPECT_EQ(status->display_id, 101u);
  EXPECT_EQ(status->display_mode, "extended");
  EXPECT_TRUE(status->can_extend);
  EXPECT_EQ(status->orientation, "landscape");
  // With no other extended display, a start without an origin is recorded at (0, 1080).
  EXPECT_EQ(std::tuple(status->origin_x, status->origin_y, status->logical_width, status->logical_height),
            std::tuple(0, 1080, 2388u, 1668u));
  // The pointer went to the middle of the new monitor, where it was attached.
  ASSERT_FALSE(desk.mouse.placements.empty());
  EXPECT_EQ(desk.mouse.placements.back().x, 1920 + 2388 / 2);
  EXPECT_EQ(second_screen_session_count(), 1u);
}

TEST_F(Sessions, ScheduledTaskBringsTheMonitorUp) {
  Desk desk(two_adapter_desk());
  DisplayStartRequest request;
  request.device_model = "iPad";
  auto status = start_second_screen("token-a", request, desk.host);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(desk.tools.runs(), (std::vector<std::string>{"schtasks.exe /Run /TN Korvanet Display Controller",
                                                         "DisplaySwitch.exe /extend"}));
  EXPECT_EQ(desk.waits.front(), kControllerFirstWait);
  EXPECT_EQ(status->display_id, 101u);
  // The unused second virtual monitor is detached after the start.
  const auto records = desk.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].device_name, "\\\\.\\DISPLAY5");
}

TEST_F(Sessions, ControllerFailuresReachTheCallerAsTexts) {
  struct Case {
    const char* what;
    json controller;
    bool with_file;
    bool packaged;
    std::string error;
    std::size_t display_switches;
    bool stop_run;
  };
  const std::vector<Case> cases = {
      {"task started, no monitor",
       {{"task", true}, {"outcome", "none"}},
       true,
       false,
       "Windows did not activate the Korvanet virtual monitor. Repair the Korvanet display driver, then retry Second "
       "Screen.",
       5,
       true},
      {"direct controller exits",
       {{"outcome", "exit"}, {"exitCode", 3}, {"stderr", "  \n"}, {"stdout", "driver missing\n"}},
       true,
       false,
       "Korvanet display controller stopped before its monitor became active (exit code: 3): driver missing. Repair "
       "Korvanet to restore its elevated display-controller task.",
       1,
       false},
      {"direct controller, no monitor",
       {{"outcome", "none"}, {"taskError", "ERROR: no such task\r\n"}},
       true,
       false,
       "Korvanet could not activate its virtual monitor (ERROR: no such task). Repair the desktop companion "
       "installation.",
       5,
       true},
      {"direct controller, no monitor, packaged",
       {{"outcome", "none"}, {"taskError", ""}},
       true,
       true,
       "Korvanet could not activate its virtual monitor (controller task not installed). Install the Korvanet Display "
       "Driver package from the setup guide.",
       5,
       true},
      {"controller cannot start",
       {{"startError", "Access is denied. (os error 5)"}},
       true,
       false,
       "Could not start Korvanet display controller: Access is denied. (os error 5)",
       0,
       false},
      {"no driver at all",
       {},
       false,
       false,
       "Extended mode needs the Windows display driver, which is not installed. On the desktop, open Screen & Camera "
       "for "
       "the experimental setup guide, or choose Mirror as the start mode to share your existing display without a "
       "driver.",
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<korvanet::testing::ScopedEnv> file;
    if (!c.with_file) file.emplace("KORVANET_DISPLAY_CONTROLLER", missing_controller());
    Desk desk(two_adapter_desk(c.controller));
    desk.packaged = c.packaged;
    auto status = start_second_screen("token-a", {}, desk.host);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
    EXPECT_EQ(desk.tools.count("DisplaySwitch.exe"), c.display_switches);
    EXPECT_EQ(desk.tools.count("KorvanetIddController.exe --stop"), c.stop_run ? 1u : 0u);
    EXPECT_EQ(second_screen_session_count(), 0u);
    if (c.display_switches == 5) {
      std::size_t lookups_waited = 0;
      for (auto w : desk.waits) lookups_waited += w == kMonitorLookupWait;
      EXPECT_EQ(lookups_waited, kMonitorLookups);
    }
  }
}

TEST_F(Sessions, MirrorStartsWithoutTheController) {
  Desk desk(two_adapter_desk());
  desk.mode = "mirror";
  auto status = start_second_screen("token-a", {}, desk.host);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(desk.tools.count("schtasks.exe /Run"), 0u);
  EXPECT_EQ(status->display_id, 100u);
  EXPECT_EQ(status->display_mode, "mirror");
  EXPECT_FALSE(status->can_extend);
  // Mirror-only sessions refuse the driver's modes and keep mirroring.
  auto session = find_second_screen_session("token-a");
  EXPECT_TRUE(apply_display_mode(*session, "primary", desk.host).error().starts_with("Extended and Primary modes"));
  EXPECT_EQ(apply_display_mode(*session, "mirror", desk.host).value(), *status);
}

TEST_F(Sessions, TwoSessionsAtMostAndARestartReplaces) {
  Desk desk(two_adapter_desk());
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  auto b = start_second_screen("token-b", {}, desk.host);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->display_id, 102u);
  auto c = start_second_screen("token-c", {}, desk.host);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Korvanet supports up to 2 simultaneous USB displays");
  EXPECT_FALSE(start_second_screen("  \t", {}, desk.host));
  // A new start of one of the two replaces its session and takes the id the old one had.
  const auto old_id = find_second_screen_session("token-a")->session_id;
  auto again = start_second_screen("token-a", {}, desk.host);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->display_id, 101u);
  EXPECT_NE(find_second_screen_session("token-a")->session_id, old_id);
  EXPECT_EQ(second_screen_session_count(), 2u);
  EXPECT_EQ(find_second_screen_session_key(find_second_screen_session("token-b")->session_id), "token-b");
  EXPECT_FALSE(find_second_screen_session_key("token-b"));
}

TEST_F(Sessions, StoppingOneDetachesItsMonitorAndTheLastStopsTheController) {
  Desk desk(two_adapter_desk());
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  ASSERT_TRUE(start_second_screen("token-b", {}, desk.host));
  ASSERT_EQ(desk.records().size(), 3u);
  auto stopped = stop_second_screen_session("token-b", desk.host);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->is_active);
  EXPECT_FALSE(stopped->display_id);
  EXPECT_EQ(desk.records().size(), 2u);
  EXPECT_EQ(desk.tools.count("schtasks.exe /End"), 0u);
  EXPECT_FALSE(stop_second_screen_session("token-b", desk.host));
  ASSERT_TRUE(stop_second_screen_session("token-a", desk.host));
  EXPECT_EQ(desk.tools.count("schtasks.exe /End"), 1u);
  EXPECT_EQ(desk.records().size(), 1u);  // the task's end takes the driver's monitors away
}

TEST_F(Sessions, StopOfAnEarlierSessionKeepsTheNewOne) {
  Desk desk(two_adapter_desk());
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  auto first = find_second_screen_session("token-a");
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  EXPECT_FALSE(stop_second_screen_session_if("token-a", first, desk.host));
  EXPECT_EQ(second_screen_session_count(), 1u);
  EXPECT_TRUE(stop_second_screen_session_if("token-a", find_second_screen_session("token-a"), desk.host));
}

TEST_F(Sessions, RowLayoutPutsTheChosenMonitorFirst) {
  Desk desk(json{{"monitors",
                  {monitor("\\\\.\\DISPLAY2", 1920, 1280, false), monitor("\\\\.\\DISPLAY1", 0, 1920, true),
                   json{{"deviceName", "\\\\.\\DISPLAY5"},
                        {"x", 3200},
                        {"width", 1024},
                        {"height", 768},
                        {"adapter", "Korvanet Virtual Display"}}}}});
  auto layout = layout_with_primary("\\\\.\\DISPLAY5", desk.host);
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, (std::vector<LayoutEntry>{{"\\\\.\\DISPLAY5", 0, 0, true},
                                               {"\\\\.\\DISPLAY1", 1024, 0, false},
                                               {"\\\\.\\DISPLAY2", 2944, 0, false}}));
  EXPECT_EQ(layout_with_primary("\\\\.\\DISPLAY9", desk.host).error(),
            "Windows display \\\\.\\DISPLAY9 is no longer active");
  EXPECT_EQ(apply_display_layout({}, desk.host).error(), "Windows reported no active displays");
  EXPECT_EQ(apply_display_layout({{"\\\\.\\DISPLAY1", 0, 0, false}}, desk.host).error(),
            "Windows display layout must contain exactly one primary monitor");
  EXPECT_EQ(
      apply_display_layout({{"\\\\.\\DISPLAY1", 0, 0, true}, {"\\\\.\\DISPLAY9", 0, 0, false}}, desk.host).error(),
      "Windows could not read the current mode for \\\\.\\DISPLAY9");
  EXPECT_EQ(desk.records()[1].primary, true);  // nothing changed
}

TEST_F(Sessions, AStartWithoutAnOriginIsPlacedUnderTheLowestExtendedDisplay) {
  Desk desk(two_adapter_desk());
  // The first extended display is placed below the desktop; its monitor stays where it was attached.
  auto first = start_second_screen("token-a", {}, desk.host);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(std::tuple(first->origin_x, first->origin_y, first->logical_width, first->logical_height),
            std::tuple(0, 1080, 2388u, 1668u));
  EXPECT_EQ(read_session_position(*find_second_screen_session("token-a")), std::pair(0, 1080));
  EXPECT_EQ(enumerate_displays(101, desk.displays)->x, 1920);
  // The second is centred under it: its logical width is the request's width over its scale.
  DisplayStartRequest request;
  request.width = 1920;
  request.height = 1080;
  request.scale_factor = 2.0;
  const std::pair<std::int32_t, std::int32_t> below_first((2388 - 960) / 2, 1080 + 1668);
  auto second = start_second_screen("token-b", request, desk.host);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(std::pair(second->origin_x, second->origin_y), below_first);
  EXPECT_EQ(read_session_position(*find_second_screen_session("token-b")), below_first);
  // A restart that names only x keeps it; y still comes from the display above.
  request.origin_x = -300;
  auto named = start_second_screen("token-b", request, desk.host);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(std::pair(named->origin_x, named->origin_y), std::pair(-300, below_first.second));
  // A mirror start is not placed.
  desk.mode = "mirror";
  auto mirror = start_second_screen("token-b", {}, desk.host);
  ASSERT_TRUE(mirror) << mirror.error();
  EXPECT_EQ(std::pair(mirror->origin_x, mirror->origin_y), std::pair(0, 0));
}

TEST_F(Sessions, PrimaryModeAndBackRestoresTheSavedArrangement) {
  Desk desk(two_adapter_desk());
  // The user's own arrangement: the virtual monitor will be left of a physical one at x = 500.
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  ASSERT_TRUE(start_second_screen("token-b", {}, desk.host));
  auto primary = change_second_screen_mode("token-a", " Primary ", desk.host);
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(primary->display_mode, "primary");
  EXPECT_EQ(std::pair(primary->origin_x, primary->origin_y), std::pair(0, 0));
  EXPECT_TRUE(enumerate_displays(101, desk.displays)->primary);
  // Another session may not be primary too, however the word is written; the first may ask again.
  for (const char* spelling : {"PRIMARY", " primary", "primary\t", "\xC2\xA0Primary "}) {
    EXPECT_EQ(change_second_screen_mode("token-b", spelling, desk.host).error(),
              "Only one Korvanet display can be the Windows primary monitor")
        << spelling;
    EXPECT_EQ(status_snapshot(*find_second_screen_session("token-b")).display_mode, "extended") << spelling;
    EXPECT_FALSE(enumerate_displays(102, desk.displays)->primary) << spelling;
  }
  ASSERT_TRUE(change_second_screen_mode("token-a", "primary", desk.host));
  EXPECT_EQ(change_second_screen_mode("token-a", "Mirrors", desk.host).error(),
            "Display mode must be extended, primary, or mirror");
  auto extended = change_second_screen_mode("token-a", "extended", desk.host);
  ASSERT_TRUE(extended) << extended.error();
  // The arrangement saved at the first switch is back: the physical monitor at (0, 0), primary.
  const auto records = desk.records();
  EXPECT_EQ(records[0].device_name, "\\\\.\\DISPLAY1");
  EXPECT_TRUE(records[0].primary);
  EXPECT_EQ(std::pair(records[0].x, records[0].y), std::pair(0, 0));
  EXPECT_EQ(std::pair(extended->origin_x, extended->display_mode), std::pair(1920, std::string("extended")));
  EXPECT_FALSE(**find_second_screen_session("token-a")->saved_layout.lock());
  EXPECT_EQ(change_second_screen_mode("token-z", "extended", desk.host).error(),
            "Second Screen session is no longer active");
}

TEST_F(Sessions, ExitCleanUpGivesThePrimaryRoleBack) {
  Desk desk(two_adapter_desk());
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  ASSERT_TRUE(change_second_screen_mode("token-a", "primary", desk.host));
  auto session = find_second_screen_session("token-a");
  shutdown_second_screen(desk.host);
  EXPECT_EQ(second_screen_session_count(), 0u);
  EXPECT_FALSE(status_snapshot(*session).is_active);
  EXPECT_TRUE(enumerate_displays(100, desk.displays)->device_name == "\\\\.\\DISPLAY1");
  EXPECT_EQ(desk.tools.count("schtasks.exe /End"), 1u);
}

TEST_F(Sessions, StartUpRecoversAPhysicalPrimary) {
  Desk desk(json{{"monitors",
                  {json{{"deviceName", "\\\\.\\DISPLAY5"},
                        {"x", 0},
                        {"width", 1024},
                        {"height", 768},
                        {"primary", true},
                        {"adapter", "Korvanet Virtual Display"}},
                   monitor("\\\\.\\DISPLAY1", 1024, 1920, false)}}});
  recover_primary_display(desk.host);
  const auto primary = enumerate_displays(100, desk.displays);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->device_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(primary->x, 0);
  EXPECT_EQ(enumerate_displays(101, desk.displays)->x, 1920);
}

TEST_F(Sessions, PositionMovesTheOriginOnlyInExtendedMode) {
  Desk desk(two_adapter_desk());
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  EXPECT_TRUE(set_second_screen_position("token-a", 1920, 0));
  auto session = find_second_screen_session("token-a");
  EXPECT_EQ(read_session_position(*session), std::pair(1920, 0));
  EXPECT_TRUE(set_second_screen_position("token-a", -5, 7));
  EXPECT_EQ(std::pair(status_snapshot(*session).origin_x, status_snapshot(*session).origin_y), std::pair(-5, 7));
  (*session->status.lock())->display_mode = "mirror";
  EXPECT_TRUE(set_second_screen_position("token-a", 100, 100));
  EXPECT_EQ(status_snapshot(*session).origin_x, -5);
  EXPECT_FALSE(set_second_screen_position("token-x", 0, 0));
  EXPECT_EQ(refresh_second_screen_video("token-x", desk.host).error(), "Second Screen session is no longer active");
  // Without a video sink the refresh has nothing to restart.
  (*session->status.lock())->display_mode = "extended";
  EXPECT_EQ(refresh_second_screen_video("token-a", desk.host).error(), "Second Screen video is unavailable");
}

TEST_F(Sessions, RefreshesCloserThanHalfASecondRestartNothing) {
  Desk desk(two_adapter_desk());
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  auto session = find_second_screen_session("token-a");
  set_session_broadcaster(*session, std::make_shared<const SessionVideoSink>([](SharedBytes) {}));
  const auto last = [&] { return **session->last_refresh.lock(); };
  ASSERT_TRUE(refresh_second_screen_video("token-a", desk.host));
  const auto first = last();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(refresh_second_screen_video("token-a", desk.host));
  EXPECT_EQ(last(), first);  // answered with the status, nothing restarted
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(refresh_second_screen_video("token-a", desk.host));
  EXPECT_GT(*last(), *first);
  stop_second_screen_session("token-a", desk.host);
  EXPECT_EQ(refresh_second_screen_video("token-a", desk.host).error(), "Second Screen session is no longer active");
}

// The device and the page read why an active session sends no video, until it ends.
TEST_F(Sessions, ASessionWithoutVideoSaysWhy) {
  Desk desk(two_adapter_desk());
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  auto session = find_second_screen_session("token-a");
  EXPECT_FALSE(second_screen_status_json(status_snapshot(*session)).contains("videoError"));
  set_session_broadcaster(*session, std::make_shared<const SessionVideoSink>([](SharedBytes) {}));
  try {  // the streamer's handle becomes unusable
    auto guard = session->streamer.thread.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(refresh_second_screen_video("token-a", desk.host).error(), "Video streamer thread lock poisoned");
  const std::string why = "Video streamer could not start: Video streamer thread lock poisoned";
  const auto status = second_screen_session_status("token-a");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->video_error, why);
  EXPECT_EQ(second_screen_status_json(*status).back(), why);
  EXPECT_EQ(list_second_screen_sessions().at(0).status.video_error, why);
  const auto stopped = stop_second_screen_session("token-a", desk.host);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->video_error);
}

// A start that waits for its monitor holds no lock that another device's touches, status reads
// or count polls need: they all complete while the start is still waiting.
TEST_F(Sessions, TouchesAndStatusReadsDoNotWaitForAStart) {
  Desk desk(two_adapter_desk());
  ASSERT_TRUE(start_second_screen("token-a", {}, desk.host));
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  bool released = false;
  desk.on_wait = [&](std::chrono::milliseconds wait) {
    if (wait != kControllerFirstWait) return;
    std::unique_lock lock(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  auto start = std::async(std::launch::async, [&] { return start_second_screen("token-b", {}, desk.host); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting; });
  }
  // The start is blocked in its wait; none of these may wait for it.
  auto reads = std::async(std::launch::async, [&] {
    handle_touch_input("token-a", {{"touches", {{{"x", 0}, {"y", 0}}}}, {"action", "down"}}, desk.host.touch_desktop());
    return std::tuple(second_screen_session_status("token-a"), second_screen_session_count(),
                      list_second_screen_sessions().size(), set_second_screen_position("token-a", 1920, 0));
  });
  const bool answered = reads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still waiting
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(answered);
  const auto [status, count, listed, positioned] = reads.get();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->touch_events_processed, 1u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(listed, 1u);
  EXPECT_TRUE(positioned);
  ASSERT_TRUE(start.get());
  EXPECT_EQ(second_screen_session_count(), 2u);
  desk.on_wait = nullptr;
}

}  // namespace
}  // namespace korvanet::second_screen
