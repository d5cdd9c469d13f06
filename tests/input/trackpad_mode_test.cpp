// Entering and leaving trackpad mode, from every transport's handler down to the shared state.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/trackpad_activity.hpp"
#include "input/trackpad_mode.hpp"
#include "input/trackpad_services.hpp"
#include "trackpad_state_fixture.hpp"

namespace korvanet::input {
namespace {

using input::set_trackpad_mode;
using nlohmann::json;

class TrackpadModeTest : public fixtures::TrackpadStateFixture {
 protected:
  BroadcastReceiver<std::string> sent = app.device_broadcast.subscribe();

  bool is_reset_of(const QueuedTrackpadEvent& item, const std::string& owner) {
    return item.owner_token == owner && std::holds_alternative<trackpad_event::Reset>(item.event);
  }

  // Runs one device message through the dispatcher with the trackpad handlers installed.
  void dispatch(const json& message, const std::string& from) {
    auto dispatcher = std::make_shared<server::Dispatcher>();
    install_trackpad_message_handlers(*dispatcher);
    app.dispatcher = dispatcher;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, server::handle_device_message({app, from, message.dump(), false}), boost::asio::detached);
    io.run();
  }
};

TEST_F(TrackpadModeTest, ActivatingTwiceKeepsOneEntryExtendsTheWindowAndSendsNothing) {
  ASSERT_TRUE(set_trackpad_mode(app, token, true));
  const auto first = deadline();
  ASSERT_TRUE(first);
  ASSERT_TRUE(set_trackpad_mode(app, token, true));
  EXPECT_EQ(clients(), std::set<std::string>{token});
  EXPECT_GE(*deadline(), *first);
  EXPECT_EQ(server::trackpad_recently_active(app), true);
  EXPECT_TRUE(drain(sent).empty());
  EXPECT_TRUE(queued().empty());
}

TEST_F(TrackpadModeTest, LeavingWithoutHavingEnteredQueuesAResetButSendsNoSnapshot) {
  ASSERT_TRUE(server::mark_trackpad_activity(app));
  ASSERT_TRUE(set_trackpad_mode(app, token, false));
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(is_reset_of(items[0], token));
  EXPECT_TRUE(drain(sent).empty());
  EXPECT_FALSE(deadline());  // no client left: the window closes
}

TEST_F(TrackpadModeTest, TheLeavingDeviceAloneGetsAFreshSnapshot) {
  ASSERT_TRUE(set_trackpad_mode(app, token, true));
  ASSERT_TRUE(set_trackpad_mode(app, other, true));
  ASSERT_TRUE(set_trackpad_mode(app, token, false));
  EXPECT_EQ(clients(), std::set<std::string>{other});
  EXPECT_TRUE(deadline());  // another client stays: the window stays open
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(is_reset_of(items[0], token));

  const auto messages = drain(sent);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("type"), "state.snapshot");
  EXPECT_EQ(messages[0].at("targetToken"), token);
  EXPECT_EQ(messages[0].at("state"), server::serialize_state_snapshot(locked().snapshot));
}

TEST_F(TrackpadModeTest, WhenTheLastDeviceLeavesTheTrackpadIsIdleAtOnce) {
  ASSERT_TRUE(set_trackpad_mode(app, token, true));
  ASSERT_TRUE(server::mark_trackpad_activity(app));
  ASSERT_TRUE(set_trackpad_mode(app, token, false));
  EXPECT_EQ(server::trackpad_recently_active(app), false);
  EXPECT_TRUE(clients().empty());
}

TEST_F(TrackpadModeTest, APoisonedClientLockEndsTheSwitch) {
  EXPECT_THROW((void)app.trackpad_clients->with([](auto&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  const auto result = set_trackpad_mode(app, token, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "trackpad client lock poisoned");
}

TEST_F(TrackpadModeTest, ModeMessagesSwitchOnOnlyForTheBooleanTrue) {
  const struct {
    json active;
    bool enters;
  } cases[] = {{true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(set_trackpad_mode(app, token, !c.enters));
    (void)queued();
    (void)drain(sent);
    dispatch({{"type", "trackpad.mode"}, {"active", c.active}}, token);
    EXPECT_EQ(clients().contains(token), c.enters) << c.active.dump();
  }
  dispatch({{"type", "trackpad.mode"}}, token);  // no "active": leaves
  EXPECT_FALSE(clients().contains(token));
}

TEST_F(TrackpadModeTest, EventMessagesMarkActivityAndQueueTheWholeMessage) {
  dispatch({{"type", "trackpad.event"}, {"event", "move"}, {"dx", 3}, {"dy", -1.5}, {"seq", 4}}, token);
  EXPECT_EQ(server::trackpad_recently_active(app), true);
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].owner_token, token);
  const auto* move = std::get_if<trackpad_event::Move>(&items[0].event);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->dx, 3.0);
  EXPECT_EQ(move->seq, 4u);

  ::testing::internal::CaptureStderr();
  dispatch({{"type", "trackpad.event"}, {"event", "move"}, {"dx", 1}}, token);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[sablecrest] trackpad.event failed: invalid trackpad event: "), std::string::npos) << log;
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(drain(sent).empty());  // no answer to the device
}

}  // namespace
}  // namespace korvanet::input
