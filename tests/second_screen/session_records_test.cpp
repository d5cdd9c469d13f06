#include <gtest/gtest.h>

#include <stdexcept>

#include "second_screen/session_records.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::second_screen {
namespace {

using nlohmann::json;

// The process-wide manager, emptied around each test.
class SessionManager : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() { (*second_screen_sessions().sessions.lock())->clear(); }
  static std::shared_ptr<DisplaySession> add(const std::string& key, std::string id, std::int32_t x,
                                             std::int32_t y = 0) {
    auto session = new_display_session();
    session->session_id = std::move(id);
    (*session->status.lock())->origin_x = x;
    (*session->status.lock())->origin_y = y;
    (**second_screen_sessions().sessions.lock())[key] = session;
    return session;
  }
  template <class T>
  static void poison(Guarded<T>& lock) {
    try {
      auto guard = lock.lock();
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST(SecondScreenStatusJson, EmptyStatusByteForByte) {
  EXPECT_EQ(second_screen_status_json({}).dump(),
            R"({"isActive":false,"displayId":null,"originX":0,"originY":0,"width":0,"height":0,"logicalWidth":0,)"
            R"("logicalHeight":0,"scaleFactor":0.0,"framerate":0,"orientation":"","displayMode":"","canExtend":false,)"
            R"("deviceModel":null,"framesCaptured":0,"touchEventsProcessed":0,"scrollEventsProcessed":0,)"
            R"("lastPressure":0.0,"isMouseDown":false})");
}

TEST(SecondScreenStatusJson, SessionStatusByteForByte) {
  SecondScreenStatus status;
  status.is_active = true;
  status.display_id = 101;
  status.origin_x = -2388;
  status.origin_y = 12;
  status.width = 2388;
  status.height = 1668;
  status.logical_width = 1194;
  status.logical_height = 834;
  status.scale_factor = 2.0;
  status.framerate = 60;
  status.orientation = "landscape";
  status.display_mode = "extended";
  status.can_extend = true;
  status.device_model = "iPad13,1";
  status.touch_events_processed = 7;
  status.scroll_events_processed = 3;
  status.last_pressure = 0.5;
  status.is_mouse_down = true;
  status.last_touch_sequence = 41;  // not part of the JSON
  EXPECT_EQ(second_screen_status_json(status).dump(),
            R"({"isActive":true,"displayId":101,"originX":-2388,"originY":12,"width":2388,"height":1668,)"
            R"("logicalWidth":1194,"logicalHeight":834,"scaleFactor":2.0,"framerate":60,"orientation":"landscape",)"
            R"("displayMode":"extended","canExtend":true,"deviceModel":"iPad13,1","framesCaptured":0,)"
            R"("touchEventsProcessed":7,"scrollEventsProcessed":3,"lastPressure":0.5,"isMouseDown":true})");
}

TEST(DisplayStartRequestReader, DefaultsForMissingOrWrongMembers) {
  const DisplayStartRequest defaults;
  EXPECT_EQ(defaults, (DisplayStartRequest{std::nullopt, std::nullopt, 2.0, 2388, 1668, 60, false}));
  struct Case {
    json message;
    DisplayStartRequest expected;
  };
  const std::vector<Case> cases = {
      {json::object(), defaults},
      {{{"orientation", "portrait"},
        {"deviceModel", "iPad"},
        {"scaleFactor", 3},
        {"width", 1668},
        {"height", 2388},
        {"framerate", 30},
        {"separateCursor", true}},
       {"portrait", "iPad", 3.0, 1668, 2388, 30, true}},
      {{{"scaleFactor", 1.5}, {"width", 0}}, {std::nullopt, std::nullopt, 1.5, 0, 1668, 60, false}},
      // Negative, fractional, too large and non-number sizes count as absent.
      {{{"width", -1}, {"height", 1080.5}, {"framerate", 4294967296ULL}}, defaults},
      {{{"orientation", 1}, {"deviceModel", nullptr}, {"scaleFactor", "2"}, {"separateCursor", "true"}}, defaults},
      {{{"separateCursor", 1}}, defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(display_start_request(c.message), c.expected) << c.message.dump();
  // The origin and logical width, each read alone; out of range or not whole counts as absent.
  struct Placement {
    json message;
    std::optional<std::int32_t> x, y;
    std::optional<std::uint32_t> logical_width;
  };
  const std::vector<Placement> placements = {
      {json::object(), std::nullopt, std::nullopt, std::nullopt},
      {{{"originX", -2147483648LL}, {"originY", 2147483647}, {"logicalWidth", 4294967295ULL}},
       -2147483647 - 1,
       2147483647,
       4294967295u},
      {{{"originX", 2147483648LL}, {"originY", -2147483649LL}, {"logicalWidth", -1}},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {{{"originX", 1.5}, {"originY", "0"}, {"logicalWidth", 1194}}, std::nullopt, std::nullopt, 1194u},
      {{{"originY", 0}}, std::nullopt, 0, std::nullopt},
  };
  for (const auto& p : placements) {
    const auto request = display_start_request(p.message);
    EXPECT_EQ(std::tuple(request.origin_x, request.origin_y, request.logical_width),
              std::tuple(p.x, p.y, p.logical_width))
        << p.message.dump();
  }
}

TEST_F(SessionManager, EmptyManagerAnswersNothing) {
  EXPECT_EQ(second_screen_session_count(), 0u);
  EXPECT_TRUE(list_second_screen_sessions().empty());
  EXPECT_FALSE(second_screen_session_status("token"));
  EXPECT_FALSE(find_second_screen_session_key("id"));
}

TEST_F(SessionManager, NewSessionStartsEmpty) {
  auto session = new_display_session();
  EXPECT_EQ(status_snapshot(*session), SecondScreenStatus{});
  EXPECT_EQ(session->display_id.load(), 101u);
  EXPECT_FALSE(session->streamer.running->load());
  EXPECT_FALSE(session->streamer.separate_cursor);
  EXPECT_FALSE(*session->streamer.thread.lock().value());
  EXPECT_FALSE(*session->broadcaster.lock().value());
  EXPECT_FALSE(*session->position.lock().value());
  EXPECT_FALSE(*session->last_refresh.lock().value());
  EXPECT_FALSE(*session->controller.lock().value());
}

TEST_F(SessionManager, ListedByOriginThenKeyBytes) {
  add("phone-b", "id-b", 1920);
  add("phone-a", "id-a", 0);
  add("phone", "id-p", 0);        // a prefix sorts first
  add("Phone", "id-P", 0);        // 'P' < 'p' in bytes
  add("phone-c", "id-c", 0, -5);  // a smaller originY first
  std::vector<std::string> keys;
  for (const auto& entry : list_second_screen_sessions()) keys.push_back(entry.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"phone-c", "Phone", "phone", "phone-a", "phone-b"}));
  EXPECT_EQ(list_second_screen_sessions().back().session_id, "id-b");
  EXPECT_EQ(list_second_screen_sessions().back().status.origin_x, 1920);
  EXPECT_EQ(second_screen_session_count(), 5u);
}

TEST_F(SessionManager, LookUpsByKeyAndSessionId) {
  add("token-a", "2f8c4a8e-0000-4000-8000-000000000001", 0);
  EXPECT_EQ(second_screen_session_status("token-a")->origin_x, 0);
  EXPECT_FALSE(second_screen_session_status("token-b"));
  EXPECT_EQ(find_second_screen_session_key("2f8c4a8e-0000-4000-8000-000000000001"), "token-a");
  EXPECT_FALSE(find_second_screen_session_key("token-a"));  // a token is no session id
  EXPECT_FALSE(find_second_screen_session_key("2F8C4A8E-0000-4000-8000-000000000001"));
}

TEST_F(SessionManager, PoisonedStatusGivesTheEmptySnapshot) {
  auto session = add("token-a", "id", 1920);
  (*session->status.lock())->device_model = "iPad";
  poison(session->status);
  EXPECT_EQ(second_screen_session_status("token-a"), SecondScreenStatus{});
  EXPECT_EQ(list_second_screen_sessions().front().status, SecondScreenStatus{});
}

TEST_F(SessionManager, PoisonedSessionBroadcasterKeepsNothingNew) {
  auto session = new_display_session();
  poison(session->broadcaster);
  set_session_broadcaster(*session, forward_video_packet("token"));  // released; nothing reported
  EXPECT_FALSE(session->broadcaster.lock());
}

TEST(VideoSink, PacketsReachOnlyTheirDevicesRoute) {
  korvanet::testing::TempDir dir;
  auto companion = server::build_companion_state({dir.path()}).value();
  set_video_broadcaster(binary_route_video_sink(companion.app));
  auto a = server::subscribe_binary_route(companion.app, "token-a").value();
  auto b = server::subscribe_binary_route(companion.app, "token-b").value();
  auto packet = [](std::uint8_t byte) { return std::make_shared<const std::vector<std::uint8_t>>(3, byte); };

  (*forward_video_packet("token-a"))(packet(1));
  (*forward_video_packet("token-b"))(packet(2));
  (*forward_video_packet("token-c"))(packet(3));  // no session connected: dropped, no route made

  EXPECT_EQ((*a.try_recv().value)[0], 1);
  EXPECT_FALSE(a.try_recv().has_value());
  EXPECT_EQ((*b.try_recv().value)[0], 2);
  EXPECT_FALSE(b.try_recv().has_value());
  EXPECT_FALSE((*companion.app.binary_routes->lock())->contains("token-c"));
  set_video_broadcaster(nullptr);
  (*forward_video_packet("token-a"))(packet(4));  // no shared sink: nothing sent
  EXPECT_FALSE(a.try_recv().has_value());
}

TEST(VideoSink, PoisonedRouteLockDropsSilently) {
  korvanet::testing::TempDir dir;
  auto companion = server::build_companion_state({dir.path()}).value();
  auto sink = binary_route_video_sink(companion.app);
  auto a = server::subscribe_binary_route(companion.app, "token-a").value();
  try {
    auto guard = companion.app.binary_routes->lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  (*sink)("token-a", std::make_shared<const std::vector<std::uint8_t>>(1, 9));
  EXPECT_FALSE(a.try_recv().has_value());
}

}  // namespace
}  // namespace korvanet::second_screen
