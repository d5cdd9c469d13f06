#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "hub/connection_guard.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "hub/paired_device_registry.hpp"
#include "hub/second_screen_touch.hpp"
#include "platform/emulated/journal.hpp"
#include "second_screen/display_messages.hpp"
#include "second_screen/second_screen_subsystem.hpp"
#include "second_screen/session_manager.hpp"
#include "second_screen/session_records.hpp"
#include "second_screen/touch_input.hpp"
#include "support/server_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::second_screen {
namespace {

using nlohmann::json;

// This program's emulated desktop: the primary monitor and the virtual one right of it.
struct Desktop {
  korvanet::testing::TempDir dir;
  std::filesystem::path journal = dir.path() / "journal.jsonl";
  std::size_t offset = 0;
  Desktop() {
    const json description = {
        {"monitors",
         {{{"deviceName", "\\\\.\\DISPLAY1"}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"primary", true}},
          {{"deviceName", "\\\\.\\DISPLAY2"},
           {"x", 1920},
           {"y", 0},
           {"width", 1920},
           {"height", 1080},
           {"adapter", "Korvanet Virtual Display"}}}}};
    korvanet::testing::write_text(dir.path() / "desktop.json", description.dump());
    ::setenv("KORVANET_EMULATED_DESKTOP", (dir.path() / "desktop.json").c_str(), 1);
    ::setenv("KORVANET_EMULATION_JOURNAL", journal.c_str(), 1);
  }
  // The mouse effects since the last call, as short texts: "at 3839,1079", "0x0002", "wheel 0x0800 36".
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::ifstream in(journal);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(in, line)) {
      offset += line.size() + 1;
      const auto entry = json::parse(line);
      if (entry["effect"] == "cursor_position") {
        out.push_back("at " + std::to_string(entry["x"].get<int>()) + "," + std::to_string(entry["y"].get<int>()));
      } else if (entry["effect"] == "mouse_input") {
        const int data = entry["mouseData"];
        out.push_back(entry["flags"].get<std::string>() + (data != 0 ? " " + std::to_string(data) : ""));
      } else if (entry["effect"] == "pause") {
        out.push_back("pause");
      }
    }
    return out;
  }
};
Desktop& desktop() {
  static Desktop d;
  return d;
}
Desktop& desktop_at_start = desktop();

class Touch : public ::testing::Test {
 protected:
  std::shared_ptr<DisplaySession> session = new_display_session();
  std::vector<std::chrono::milliseconds> pauses;
  TouchDesktop touch_desktop{&platform::mouse(), &platform::displays(), [this](std::chrono::milliseconds wait) {
                               pauses.push_back(wait);
                               platform::emulated::journal("pause");
                             }};

  void SetUp() override {
    (*second_screen_sessions().sessions.lock())->clear();
    (**second_screen_sessions().sessions.lock())["token-a"] = session;
    desktop().take();
  }
  void TearDown() override { (*second_screen_sessions().sessions.lock())->clear(); }
  void send(const json& message) { handle_touch_input("token-a", message, touch_desktop); }
  SecondScreenStatus status() { return status_snapshot(*session); }
};

TEST_F(Touch, NormalisedPointsLandOnTheSessionsMonitor) {
  struct Case {
    double x, y;
    int px, py;
  };
  const std::vector<Case> cases = {
      {1, 1, 3839, 1079},   {0, 0, 1920, 0},     {0.5, 0.5, 2880, 540},  // 959.5 and 539.5 round away from zero
      {1.5, 2, 3839, 1079}, {-0.2, -7, 1920, 0}, {0.25, 0.75, 2400, 809},
  };
  for (const auto& c : cases) {
    const auto point = touch_second_screen("token-a", "move", c.x, c.y, 1.0, std::nullopt, std::nullopt, touch_desktop);
    ASSERT_TRUE(point);
    EXPECT_EQ(*point, std::pair(c.px, c.py)) << c.x << "," << c.y;
  }
  const auto s = status();
  EXPECT_EQ(std::tuple(s.origin_x, s.origin_y, s.logical_width, s.logical_height), std::tuple(1920, 0, 1920u, 1080u));
  EXPECT_EQ(s.touch_events_processed, cases.size());
}

TEST_F(Touch, DownPressesTheLeftButtonAtTheCorner) {
  send({{"touches", {{{"x", 1}, {"y", 1}}}}, {"action", "down"}});
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 3839,1079", "0x0002"}));
  EXPECT_TRUE(status().is_mouse_down);
  send({{"touches", {{{"x", 1}, {"y", 1}}}}, {"action", "up"}});
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 3839,1079", "0x0004"}));
  EXPECT_FALSE(status().is_mouse_down);
}

TEST_F(Touch, MirrorModeMapsOntoThePrimaryMonitor) {
  (*session->status.lock())->display_mode = "mirror";
  send({{"touches", {{{"x", 1}, {"y", 0}}}}, {"action", "move"}});
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 1919,0"}));
}

TEST_F(Touch, MissingDisplayKeepsTheStoredGeometry) {
  session->display_id = 102;  // no second virtual monitor
  {
    auto s = session->status.lock();
    (*s)->origin_x = -100;
    (*s)->width = 201;
    (*s)->height = 11;
  }
  send({{"touches", {{{"x", 1}, {"y", 1}}}}});  // logical size 0: the device size stands in
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 100,10"}));
}

TEST_F(Touch, SequenceFilterDropsOldNumbers) {
  struct Step {
    std::optional<int> seq;
    bool applied;
  };
  const std::vector<Step> steps = {{5, true}, {5, false}, {4, false}, {6, true}, {std::nullopt, true}, {0, false}};
  std::uint64_t expected = 0;
  for (const auto& step : steps) {
    json message = {{"action", "move"}, {"touches", {{{"x", 0}, {"y", 0}}}}};
    if (step.seq) message["seq"] = *step.seq;
    send(message);
    if (step.applied) ++expected;
    EXPECT_EQ(status().touch_events_processed, expected) << step.seq.value_or(-1);
  }
  EXPECT_EQ(status().last_touch_sequence, 6u);
}

TEST_F(Touch, SequencedMoveDragsAndAppliesOnlyTheFirstTouch) {
  send({{"seq", 7},
        {"action", "move"},
        {"touches", {{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}, {{"x", 0.5}, {"y", 0.5}}}}});
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 1920,0", "0x0002", "at 1920,0"}));
  EXPECT_EQ(status().touch_events_processed, 1u);
  send({{"seq", 8}, {"action", "move"}, {"touches", {{{"x", 1}, {"y", 0}}}}});  // already down: no second press
  send({{"seq", 9}, {"action", "up"}, {"touches", {{{"x", 1}, {"y", 0}}}}});
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 3839,0", "at 3839,0", "0x0004"}));
  // Without a sequence number every touch is applied, and a move does not press.
  send({{"touches", {{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}}}});
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 1920,0", "at 3839,1079"}));
}

TEST_F(Touch, ClicksHoldTheirButton) {
  struct Case {
    json message;
    std::vector<std::string> effects;
  };
  const std::vector<Case> cases = {
      {{{"action", "click"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, {"at 1920,0", "0x0002", "pause", "0x0004"}},
      {{{"action", "click"}, {"button", "right"}, {"touches", {{{"x", 0}, {"y", 0}}}}},
       {"at 1920,0", "0x0008", "pause", "0x0010"}},
      // A right click is always the right button.
      {{{"action", "right_click"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, {"at 1920,0", "0x0008", "pause", "0x0010"}},
      {{{"action", "cancel"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, {"at 1920,0", "0x0004"}},
      {{{"touchType", "down"}, {"button", "middle"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, {"at 1920,0", "0x0002"}},
      // "type" of a device message is its message type: the pointer only moves.
      {{{"type", "touch.input"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, {"at 1920,0"}},
      {{{"action", 3}, {"touchType", "down"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, {"at 1920,0"}},
      {{{"action", "down"}, {"touches", "none"}}, {}},
      {{{"action", "down"}}, {}},
  };
  for (const auto& c : cases) {
    pauses.clear();
    send(c.message);
    EXPECT_EQ(desktop().take(), c.effects) << c.message.dump();
    for (const auto wait : pauses) EXPECT_EQ(wait, std::chrono::milliseconds(15));
  }
}

TEST_F(Touch, PressureIsKeptWithinRange) {
  struct Case {
    json pressure;
    double stored;
  };
  const std::vector<Case> cases = {{3, 1.0}, {-1, 0.0}, {0.25, 0.25}, {"hard", 1.0}, {nullptr, 1.0}};
  for (const auto& c : cases) {
    send({{"touches", {{{"x", 0}, {"y", 0}, {"pressure", c.pressure}}}}});
    EXPECT_EQ(status().last_pressure, c.stored) << c.pressure.dump();
  }
  touch_second_screen("token-a", "move", 0, 0, std::nan(""), std::nullopt, std::nullopt, touch_desktop);
  EXPECT_EQ(status().last_pressure, 1.0);
}

TEST_F(Touch, ScrollsSendTwelveWheelUnitsPerDelta) {
  struct Case {
    json message;
    std::vector<std::string> effects;
  };
  const std::vector<Case> cases = {
      {{{"scrollDeltaY", 2.5}}, {"0x0800 36"}},
      {{{"scrollDeltaY", 0.4}}, {}},
      {{{"scrollDeltaX", -1}, {"scrollDeltaY", 1}}, {"0x1000 -12", "0x0800 12"}},
      {{{"scrollDeltaX", nullptr}}, {}},
      {{{"touchType", "scroll"}, {"scrollDeltaX", 3}}, {"0x1000 36"}},
      {{{"type", "scroll"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, {}},
      {{{"scrollDeltaY", 1e12}}, {"0x0800 2147483647"}},
      {{{"scrollDeltaY", -1e300}}, {"0x0800 -2147483648"}},
  };
  std::uint64_t count = 0;
  for (const auto& c : cases) {
    send(c.message);
    EXPECT_EQ(desktop().take(), c.effects) << c.message.dump();
    EXPECT_EQ(status().scroll_events_processed, ++count);
  }
  EXPECT_EQ(status().touch_events_processed, 0u);
}

TEST_F(Touch, NoSessionNoEffect) {
  handle_touch_input("token-b", {{"action", "down"}, {"touches", {{{"x", 0}, {"y", 0}}}}}, touch_desktop);
  handle_touch_input("token-b", {{"scrollDeltaY", 3}}, touch_desktop);
  EXPECT_FALSE(scroll_second_screen("token-b", 1, 1, touch_desktop));
  EXPECT_TRUE(desktop().take().empty());
}

TEST_F(Touch, FocusCentresThePointerOnTheDisplay) {
  focus_second_screen_cursor(*session, touch_desktop);
  (*session->status.lock())->display_mode = "mirror";
  focus_second_screen_cursor(*session, touch_desktop);
  session->display_id = 102;
  (*session->status.lock())->display_mode = "extended";
  focus_second_screen_cursor(*session, touch_desktop);  // not found: nothing
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 2880,540", "at 960,540"}));
}

// The hub's ways in: "touch.input" over a cable (never over the network) and the hub's touch call
// that media packets and the fast lane use.
class TouchFamily : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_second_screen_message_handlers(*dispatcher);
    app.dispatcher = dispatcher;
    auto extensions = std::make_shared<server::HubExtensions>();
    add_second_screen_services(extensions->second_screen);
    app.extensions = extensions;
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    (*second_screen_sessions().sessions.lock())->clear();
    (**second_screen_sessions().sessions.lock())["phone"] = new_display_session();
    desktop().take();
  }
  void TearDown() override { (*second_screen_sessions().sessions.lock())->clear(); }
  void dispatch(const json& message, bool cable) {
    boost::asio::co_spawn(runtime.io(), server::handle_device_message({app, "phone", message.dump(), cable}),
                          boost::asio::use_future)
        .get();
  }
  server::Runtime runtime;
};

TEST_F(TouchFamily, CableTouchesReachTheSession) {
  const json down = {{"type", "touch.input"}, {"action", "down"}, {"touches", {{{"x", 0}, {"y", 0}}}}};
  dispatch(down, false);
  EXPECT_TRUE(desktop().take().empty());
  dispatch(down, true);
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"at 1920,0", "0x0002"}));
  server::handle_touch_input(app, "phone", {{"scrollDeltaY", -1}});
  EXPECT_EQ(desktop().take(), (std::vector<std::string>{"0x0800 -12"}));
  server::handle_touch_input(app, "tablet", {{"scrollDeltaY", -1}});  // no session
  EXPECT_TRUE(desktop().take().empty());
}

// A session started over the cable on this program's emulated desktop (its virtual monitor is
// already active), ended while the device's touch holds a button.
class TouchEnds : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    (*second_screen_sessions().sessions.lock())->clear();
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_second_screen_message_handlers(*dispatcher);
    app.dispatcher = dispatcher;
    auto extensions = std::make_shared<server::HubExtensions>();
    add_second_screen_services(extensions->second_screen);
    extensions->add(second_screen_release());
    app.extensions = extensions;
    pair();
  }
  void TearDown() override {
    shutdown_second_screen();
    set_video_broadcaster(nullptr);
  }
  void pair() { locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}}; }
  void dispatch(const json& message) {
    boost::asio::co_spawn(runtime.io(), server::handle_device_message({app, "phone", message.dump(), true}),
                          boost::asio::use_future)
        .get();
  }
  static json touch(json members) {
    members["type"] = "touch.input";
    members["touches"] = {{{"x", 0}, {"y", 0}}};
    return members;
  }
  server::Runtime runtime;
};

TEST_F(TouchEnds, EveryEndLetsGoOfTheHeldButtonFirst) {
  const json left = touch({{"action", "down"}});
  const json right = touch({{"action", "down"}, {"button", "right"}});
  const json drag = touch({{"action", "move"}, {"seq", 1}});  // a sequenced move presses the left button
  struct Case {
    const char* end;
    std::vector<json> touches;
    std::function<void()> run;
    std::vector<std::string> effects;  // of the end, in order
  };
  const std::vector<Case> cases = {
      {"the device's stop",
       {left},
       [&] {
         dispatch({{"type", "display.control"}, {"action", "stop"}});
       },
       {"0x0004"}},
      {"the desktop's stop", {right}, [&] { stop_second_screen_for_device(app, "phone"); }, {"0x0010"}},
      {"a new start from the device",
       {drag},
       [&] {
         dispatch({{"type", "display.control"}, {"action", "start"}});
       },
       {"0x0004", "at 2880,540"}},
      {"the last cable's end",
       {left},
       [&] {
         auto rx = app.device_broadcast.subscribe();
         server::release_device_session(app, "phone");
         // The stop runs on the blocking pool; its notice to the device follows it.
         for (bool ended = false; !ended; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
           for (const auto& m : drain(rx)) ended = ended || m.value("reason", "") == "usb_disconnected";
         }
       },
       {"0x0004"}},
      {"the device's revocation",
       {right},
       [&] {
         ASSERT_TRUE(server::revoke_paired_device(app, "p").value());
         EXPECT_EQ(second_screen_session_count(), 1u);  // still listed, by its model
       },
       {"0x0010"}},
      {"the desktop application's exit", {left, right}, [] { shutdown_second_screen(); }, {"0x0004", "0x0010"}},
      {"the program's stop",
       {left},
       [&] {
         install_second_screen(app);
         app.subsystems->stop();
       },
       {"0x0004"}},
      {"a stop with nothing held",
       {left, touch({{"action", "up"}}), touch({{"action", "click"}})},
       [&] {
         dispatch({{"type", "display.control"}, {"action", "stop"}});
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    dispatch({{"type", "display.control"}, {"action", "start"}});
    ASSERT_EQ(second_screen_session_count(), 1u);
    for (const auto& t : c.touches) dispatch(t);
    const auto held = desktop().take();
    c.run();
    EXPECT_EQ(desktop().take(), c.effects) << json(held);
    const auto status = second_screen_session_status("phone");
    if (status) {
      EXPECT_FALSE(status->is_mouse_down);
    }
    // Nothing is let go twice: a revoked device's session, still listed, ends without a second up.
    shutdown_second_screen();
    set_video_broadcaster(nullptr);
    EXPECT_EQ(desktop().take(), std::vector<std::string>{});
    pair();
  }
}

}  // namespace
}  // namespace korvanet::second_screen
