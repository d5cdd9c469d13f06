// What the datagram listener does with one datagram, without the socket: drop, or acknowledge and
// apply as the same message over the WebSocket.
#include "input/trackpad_udp_listener.hpp"

#include <gtest/gtest.h>

#include "hub/trackpad_activity.hpp"
#include "input/input_subsystem.hpp"
#include "sbt2_builder.hpp"
#include "trackpad_state_fixture.hpp"

namespace korvanet::input {
namespace {

using korvanet::testing::bytes_of;
using korvanet::testing::sbt2;
using nlohmann::json;

class TrackpadUdpTest : public fixtures::TrackpadStateFixture {
 protected:
  // Accepts and applies like the listener; whether it would have answered "SBTA".
  bool serve(const std::vector<std::uint8_t>& bytes) {
    auto accepted = accept_trackpad_datagram(app, bytes);
    EXPECT_TRUE(accepted) << accepted.error();
    if (!accepted || !*accepted) return false;
    apply_trackpad_datagram(app, input_handles(app).trackpad, **accepted);
    return true;
  }
};

TEST_F(TrackpadUdpTest, APairedMoveIsAcknowledgedAndQueuedForItsDevice) {
  ASSERT_TRUE(serve(sbt2({.kind = 2, .seq = 7, .dx = 1.5f, .dy = -2.25f, .token = token})));
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].owner_token, token);
  const auto* move = std::get_if<trackpad_event::Move>(&items[0].event);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->dx, 1.5);
  EXPECT_EQ(move->dy, -2.25);
  EXPECT_EQ(move->seq, 7u);
  EXPECT_EQ(server::trackpad_recently_active(app), true);
}

TEST_F(TrackpadUdpTest, UnknownTokensAndMalformedDatagramsAreDroppedSilently) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(serve(sbt2({.kind = 2, .token = std::string(64, 'z')})));
  EXPECT_FALSE(serve(sbt2({.kind = 2, .token = token, .version = 2})));
  EXPECT_FALSE(serve(bytes_of(
      json{{"type", "trackpad.event"}, {"token", std::string(64, 'z')}, {"event", "move"}, {"dx", 1}, {"dy", 1}}
          .dump())));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(deadline());
}

TEST_F(TrackpadUdpTest, ModeDatagramsSwitchTheSendersTrackpadMode) {
  ASSERT_TRUE(serve(sbt2({.kind = 5, .count = 3, .token = token})));
  EXPECT_EQ(clients(), std::set<std::string>{token});
  ASSERT_TRUE(serve(bytes_of(json{{"type", "trackpad.mode"}, {"token", token}, {"active", false}}.dump())));
  EXPECT_TRUE(clients().empty());
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);  // leaving resets the device's input
  EXPECT_TRUE(std::holds_alternative<trackpad_event::Reset>(items[0].event));
}

TEST_F(TrackpadUdpTest, AnEventTheReaderRefusesIsAcknowledgedThenLogged) {
  ::testing::internal::CaptureStderr();
  // Passes the datagram check (no "active" needed there) but is no valid contact.
  EXPECT_TRUE(serve(
      bytes_of(json{{"type", "trackpad.event"}, {"token", token}, {"event", "contact"}, {"dx", 0}, {"dy", 1}}.dump())));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("[sablecrest] trackpad UDP event failed: invalid trackpad event: ", 0), 0u) << log;
  EXPECT_TRUE(queued().empty());
}

TEST_F(TrackpadUdpTest, APoisonedStateLockEndsTheListener) {
  EXPECT_THROW((void)app.state->with([](auto&) -> int { throw std::runtime_error("x"); }), std::runtime_error);
  const auto accepted = accept_trackpad_datagram(app, sbt2({.token = token}));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), "state lock poisoned");
}

}  // namespace
}  // namespace korvanet::input
