// The encrypted fast-lane listener: verified datagrams of paired devices are answered and routed.
#include "input/encrypted_input.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "async/runtime.hpp"
#include "controller/controller_support.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/gamepad.hpp"
#include "input/trackpad_event.hpp"
#include "security/fast_lane_sender.hpp"
#include "support/input_handles.hpp"

namespace korvanet::input {
namespace {

namespace sender = fast_lane_sender;

class EncryptedInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = make_queue<QueuedTrackpadEvent>();
    korvanet::testing::input_handles_of(companion_.app()).trackpad = std::move(tx);
    trackpad_.emplace(std::move(rx));
    add_session(session_, "phone");
  }
  void add_session(const sender::SenderSession& s, const std::string& owner) {
    auto table = companion_.app().fast_lanes->lock();
    ASSERT_TRUE(table);
    (*table)->insert(sender::server_session(s, owner, "connection-" + owner,
                                            security::FastLaneClock::now() + std::chrono::hours(1)));
  }
  std::vector<std::uint8_t> move(std::uint64_t counter) const {
    return sender::seal_sbt3(session_, 2, counter, sender::pointer_record(3.5f, -2.0f, 1, 0));
  }
  std::size_t sessions() { return companion_.app().fast_lanes->lock().value()->size(); }

  testing::TestCompanion companion_{{{"phone", "ios"}}};
  sender::SenderSession session_ = sender::fixed_sender_session(7);
  std::optional<TrackpadReceiver> trackpad_;
};

TEST_F(EncryptedInputTest, AValidMoveIsAnsweredOnceAndQueued) {
  const auto datagram = move(1);
  auto accepted = accept_encrypted_datagram(companion_.app(), datagram);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(*accepted);
  EXPECT_EQ((*accepted)->token, "phone");
  EXPECT_EQ((*accepted)->reply.size(), security::kFastLaneAckSize);
  route_encrypted_input(companion_.app(), **accepted);

  auto queued = trackpad_->try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->owner_token, "phone");
  const auto* m = std::get_if<trackpad_event::Move>(&queued->event);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->dx, 3.5);
  EXPECT_EQ(m->dy, -2.0);
  EXPECT_TRUE(*server::trackpad_recently_active(companion_.app()));

  // The same datagram again: refused by the replay window, nothing to answer.
  auto repeat = accept_encrypted_datagram(companion_.app(), datagram);
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);
}

TEST_F(EncryptedInputTest, ADeviceNoLongerPairedLosesItsSessions) {
  const auto other = sender::fixed_sender_session(40);
  add_session(other, "revoked");
  add_session(sender::fixed_sender_session(80), "revoked");
  ASSERT_EQ(sessions(), 3u);
  auto first =
      accept_encrypted_datagram(companion_.app(), sender::seal_sbt3(other, 2, 1, sender::pointer_record(1, 1, 1, 0)));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(sessions(), 1u);
  auto later =
      accept_encrypted_datagram(companion_.app(), sender::seal_sbt3(other, 2, 2, sender::pointer_record(1, 1, 1, 0)));
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  EXPECT_FALSE(trackpad_->try_recv());
}

TEST_F(EncryptedInputTest, ControllerStatesGoToTheControllerOfTheirOwner) {
  auto bus = std::make_shared<testing::FakeBus>();
  auto started = start_gamepad_worker(bus);
  ASSERT_TRUE(started);
  const GamepadHandle* worker = &(*started)->handle();
  korvanet::testing::input_handles_of(companion_.app()).gamepad = *worker;
  ASSERT_TRUE(activate_gamepad(*worker, "phone"));
  auto accepted = accept_encrypted_datagram(
      companion_.app(), sender::seal_sbt3(session_, 8, 1, sender::gamepad_record(0x1000, 32767, 0, 0, 0, 255, 0)));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(*accepted);
  route_encrypted_input(companion_.app(), **accepted);
  ASSERT_TRUE(activate_gamepad(*worker, "phone"));
  ASSERT_EQ(bus->reports().size(), 1u);
  EXPECT_EQ(bus->reports()[0], (platform::XusbReport{0x1000, 255, 0, 32767, 0, 0, 0}));
}

// Over a real socket on loopback (the test program runs in a private network namespace).
TEST_F(EncryptedInputTest, TheListenerAnswersOverUdpAndDropsOversizeDatagrams) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  std::uint16_t port = 0;
  {
    asio::io_context probe;
    udp::socket s(probe, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = s.local_endpoint().port();
  }
  server::Runtime runtime;
  asio::co_spawn(runtime.io(),
                 run_encrypted_trackpad_listener(companion_.app(), asio::ip::address_v4::loopback(), port),
                 asio::detached);

  asio::io_context io;
  udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const timeval timeout{0, 200'000};
  ASSERT_EQ(::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0);
  const udp::endpoint listener(asio::ip::address_v4::loopback(), port);
  std::array<std::uint8_t, 512> reply{};
  // Resend until the listener is bound and answers (bounded); each try uses a new counter.
  std::size_t size = 0;
  std::uint64_t counter = 0;
  for (int attempt = 0; attempt < 100 && size == 0; ++attempt) {
    std::vector<std::uint8_t> oversize = move(++counter);
    oversize.resize(kEncryptedInputBufferSize + 1);
    client.send_to(asio::buffer(oversize), listener);
    client.send_to(asio::buffer(move(++counter)), listener);
    // A plain receive: Asio's own would wait past the socket's time-out.
    const auto received = ::recv(client.native_handle(), reply.data(), reply.size(), 0);
    size = received > 0 ? static_cast<std::size_t>(received) : 0;
  }
  ASSERT_EQ(size, security::kFastLaneAckSize);
  // The answer goes out before the event is routed.
  auto [item, timed_out] = trackpad_->recv_timeout(std::chrono::seconds(20));
  ASSERT_TRUE(item);
  EXPECT_TRUE(std::holds_alternative<trackpad_event::Move>(item->event));
  EXPECT_EQ(item->owner_token, "phone");
}

}  // namespace
}  // namespace korvanet::input
