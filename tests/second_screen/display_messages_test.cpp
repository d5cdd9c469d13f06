#include "second_screen/display_messages.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "hub/dispatcher.hpp"
#include "second_screen/second_screen_subsystem.hpp"
#include "second_screen/session_manager.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::second_screen {
namespace {

using nlohmann::json;

// The messages on this program's emulated desktop, whose virtual monitor (1920 x 1080 at x = 1920)
// is already active, so a start needs no controller.
class DisplayMessages : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    (*second_screen_sessions().sessions.lock())->clear();
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_second_screen_message_handlers(*dispatcher);
    app.dispatcher = dispatcher;
    app.extensions = [] {
      auto extensions = std::make_shared<server::HubExtensions>();
      extensions->add(second_screen_release());
      return extensions;
    }();
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "android", "t", {}, {}, {}};
  }
  void TearDown() override { shutdown_second_screen(); }

  std::vector<json> dispatch(const json& message, bool cable = true, const std::string& token = "phone") {
    boost::asio::co_spawn(runtime.io(), server::handle_device_message({app, token, message.dump(), cable}),
                          boost::asio::use_future)
        .get();
    return drain(rx);
  }
  static json control(const char* action, json members = json::object()) {
    members["type"] = "display.control";
    members["action"] = action;
    return members;
  }

  server::Runtime runtime;
  BroadcastReceiver<std::string> rx = app.device_broadcast.subscribe();
};

json list_broadcast(json sessions) {
  const bool active = !sessions.empty();
  return {{"type", "display.status"},        {"desktopOnly", true}, {"active", active},
          {"sessions", std::move(sessions)}, {"maxDisplays", 2},    {"usbOnly", true}};
}

TEST_F(DisplayMessages, WithoutASessionStatusIsInactiveAndTheNetworkIsRefused) {
  const json inactive = {
      {"type", "display.status"}, {"targetToken", "phone"}, {"active", false}, {"state", nullptr}, {"usbOnly", true}};
  EXPECT_EQ(dispatch({{"type", "display.status"}}, false), std::vector<json>{inactive});
  const json usb_only = {{"type", "display.status"},
                         {"targetToken", "phone"},
                         {"active", false},
                         {"error", "usb_required"},
                         {"message", "Second Screen supports USB connections only."}};
  for (const char* action : {"start", "stop", "refresh", "position", "resize"}) {
    EXPECT_EQ(dispatch(control(action), false), std::vector<json>{usb_only}) << action;
  }
  // Nothing happens for another action, no action, a position or a refresh without a session.
  for (const json& message : {control("Stop"), control("resize"), json{{"type", "display.control"}},
                              control("position"), control("refresh")}) {
    EXPECT_EQ(dispatch(message), std::vector<json>{}) << message;
  }
  EXPECT_EQ(second_screen_session_count(), 0u);
}

TEST_F(DisplayMessages, StartPositionAndStopOverTheCable) {
  auto started = dispatch(control("start", {{"width", 1668}, {"height", 2388}, {"orientation", "landscape"}}));
  ASSERT_EQ(started.size(), 2u) << json(started);
  EXPECT_EQ(started[0]["targetToken"], "phone");
  EXPECT_EQ(started[0]["active"], true);
  EXPECT_FALSE(started[0].contains("action"));
  const json& state = started[0]["state"];
  EXPECT_EQ(state["displayId"], 101);
  EXPECT_EQ(std::pair(state["width"].get<int>(), state["height"].get<int>()), std::pair(2388, 1668));
  // No other extended display: the start without an origin is placed at (0, 1080).
  EXPECT_EQ(std::pair(state["originX"].get<int>(), state["originY"].get<int>()), std::pair(0, 1080));
  ASSERT_EQ(started[1]["sessions"].size(), 1u);
  const json entry = started[1]["sessions"][0];
  EXPECT_EQ(started[1], list_broadcast(json::array({entry})));
  EXPECT_EQ(std::tuple(entry["deviceId"], entry["deviceName"], entry["platform"]),
            std::tuple(json("p"), json("Phone"), json("android")));
  EXPECT_NE(entry["sessionId"], "phone");
  EXPECT_EQ(find_second_screen_session_key(entry["sessionId"]), "phone");

  struct Move {
    json members;
    int x, y;
  };
  for (const auto& m : std::vector<Move>{{json::object(), 0, 1080},
                                         {{{"arrangement", "above"}}, 0, -1080},
                                         {{{"arrangement", "left"}, {"originY", 50}}, -1920, 50},
                                         {{{"arrangement", "right"}}, 1920, 0}}) {
    auto moved = dispatch(control("position", m.members));
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0]["action"], "position");
    EXPECT_EQ(std::pair(moved[0]["originX"].get<int>(), moved[0]["originY"].get<int>()), std::pair(m.x, m.y));
    EXPECT_EQ(moved[0]["state"]["originX"], m.x);
    EXPECT_EQ(moved[0]["active"], true);
    EXPECT_EQ(moved[1]["type"], "display.status");
  }
  // No video sink in this program: the refresh fails and answers nothing.
  EXPECT_EQ(dispatch(control("refresh")), std::vector<json>{});

  auto stopped = dispatch(control("stop"));
  EXPECT_EQ(stopped, (std::vector<json>{{{"type", "display.status"}, {"targetToken", "phone"}, {"active", false}},
                                        list_broadcast(json::array())}));
  EXPECT_EQ(second_screen_session_count(), 0u);
}

TEST_F(DisplayMessages, ARevokedDeviceIsListedByItsModel) {
  for (const auto& model : std::vector<std::optional<std::string>>{"Tablet X", std::nullopt}) {
    DisplayStartRequest request;
    request.device_model = model;
    ASSERT_TRUE(start_second_screen("gone", request));
    auto list = collect_second_screen_statuses(app);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const auto& entry = (*list)[0];
    EXPECT_EQ(entry["deviceId"], nullptr);
    EXPECT_EQ(entry["platform"], nullptr);
    EXPECT_EQ(entry["deviceName"], model.value_or("USB display"));
    EXPECT_EQ(entry["state"]["deviceModel"], model ? json(*model) : json());
  }
}

TEST_F(DisplayMessages, TheLastCableEndsTheSessionAndTellsTheDevice) {
  ASSERT_EQ(dispatch(control("start")).size(), 2u);
  app.extensions->device_observers.front()->on_cable_released(app, "phone");
  std::vector<json> seen;
  for (int i = 0; i < 500 && seen.size() < 2; ++i) {
    auto more = drain(rx);
    seen.insert(seen.end(), more.begin(), more.end());
    if (seen.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(
      seen,
      (std::vector<json>{
          {{"type", "display.status"}, {"targetToken", "phone"}, {"active", false}, {"reason", "usb_disconnected"}},
          list_broadcast(json::array())}));
  EXPECT_EQ(second_screen_session_count(), 0u);
}

TEST_F(DisplayMessages, TheAccessoryRequestOpensItsWindowOnlyFromTheNetwork) {
  EXPECT_TRUE(dispatch({{"type", "display.usb.request"}}, false).empty());
  EXPECT_TRUE(app.android_accessory_request->with([](auto& slot) { return slot.has_value(); }).value());
}

TEST(DisplayRequests, OrientationSwapsOnlyForTheExactWords) {
  struct Case {
    json message;
    std::uint32_t width, height;
  };
  const std::vector<Case> cases = {
      {json::object(), 2388, 1668},
      {{{"orientation", "portrait"}}, 1668, 2388},
      {{{"orientation", "Portrait"}}, 2388, 1668},
      {{{"orientation", "landscape"}, {"width", 1668}, {"height", 2388}}, 2388, 1668},
      {{{"orientation", "landscape"}, {"width", 1000}, {"height", 2000}}, 2000, 1000},
      {{{"width", -5}, {"height", 12.5}}, 2388, 1668},
  };
  for (const auto& c : cases) {
    const auto request = display_control_start_request(c.message);
    EXPECT_EQ(std::pair(request.width, request.height), std::pair(c.width, c.height)) << c.message;
  }
  const auto plain = display_control_start_request(json::object());
  EXPECT_EQ(plain.framerate, 60u);
  EXPECT_EQ(plain.scale_factor, 2.0);
  EXPECT_FALSE(plain.separate_cursor);
  EXPECT_FALSE(plain.device_model);
}

TEST(DisplayRequests, PositionPlacementBySide) {
  struct Case {
    json message;
    std::uint32_t w, h;
    std::pair<std::int32_t, std::int32_t> origin;
  };
  const std::vector<Case> cases = {
      {json::object(), 0, 0, {0, 1080}},
      {{{"arrangement", "above"}}, 0, 0, {0, -1024}},
      {{{"arrangement", "left"}}, 0, 0, {-1366, 0}},
      {{{"arrangement", "right"}}, 500, 500, {1920, 0}},
      {{{"arrangement", "Above"}}, 0, 0, {0, 1080}},
      {{{"arrangement", 3}}, 0, 0, {0, 1080}},
      {{{"arrangement", "left"}, {"originY", 50}}, 1194, 834, {-1194, 50}},
      {{{"originX", -7}, {"originY", 2.5}}, 0, 0, {-7, 1080}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_position(c.message, c.w, c.h), c.origin) << c.message;
}

}  // namespace
}  // namespace korvanet::second_screen
