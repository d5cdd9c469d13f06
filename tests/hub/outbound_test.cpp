#include "hub/outbound.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/connection_guard.hpp"
#include "protocol/media_packet.hpp"
#include "support/scripted_socket.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
using testing::ScriptedSocket;

std::string pointer(const std::string& computer, int seq, std::optional<std::string> target = std::nullopt) {
  nlohmann::json m{{"type", "computer.pointer"}, {"computerId", computer}, {"seq", seq}};
  if (target) m["targetToken"] = *target;
  return m.dump();
}

class OutboundTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    locked().paired_devices["tablet"] = security::Device{"t", "Tablet", "ios", "t", {}, {}, {}};
  }

  // Starts the task on `io`; the receivers exist from now on.
  void start(bool secure = false, OutboundOptions options = {}) {
    control->wake = TaskWake::make(io.get_executor());
    asio::co_spawn(io,
                   device_outbound_task(app, socket, "phone", "0f0e0d0c-0b0a-4908-8706-050403020100",
                                        app.device_broadcast.subscribe_device("phone"),
                                        subscribe_binary_route(app, "phone").value(),
                                        app.revocation_broadcast.subscribe(), secure, control, std::move(options)),
                   [this](std::exception_ptr, OutboundEnd e) { end = e; });
  }
  // Runs until the task is idle; then, unless it ended, aborts it.
  OutboundEnd finish() {
    io.restart();
    io.poll();
    held_when_idle = socket->held;
    if (!end) {
      control->abort = true;
      asio::post(io, [this] { control->wake->notify(); });
      io.restart();
      io.run();
    }
    return end.value();
  }

  asio::io_context io;
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  std::shared_ptr<OutboundControl> control = std::make_shared<OutboundControl>();
  std::optional<OutboundEnd> end;
  bool held_when_idle = false;
};

TEST_F(OutboundTest, CoalescingCollapsesABurstForOneDestination) {
  struct Case {
    const char* what;
    std::vector<std::string> queued;  // the first is the text being sent
    std::string sent;
    std::optional<std::string> held_back;
  };
  const std::string patch = R"({"state":{"devices":[]},"type":"state.patch"})";
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(pointer("A", i));
  ten.push_back(patch);
  const Case cases[] = {
      {"ten pointers then a patch", ten, pointer("A", 10), patch},
      {"another destination stops it",
       {pointer("A", 1), pointer("B", 2), pointer("A", 3)},
       pointer("A", 1),
       pointer("B", 2)},
      {"another device's pointer is dropped on the way",
       {pointer("A", 1), pointer("A", 2, "tablet"), pointer("A", 3)},
       pointer("A", 3),
       std::nullopt},
      {"same computer, other addressee",
       {pointer("A", 1), pointer("A", 2, "phone")},
       pointer("A", 1),
       pointer("A", 2, "phone")},
      {"not a pointer", {patch, pointer("A", 1)}, patch, std::nullopt},
      {"route of a pointer",
       {R"({"type":"computer.route","targetId":"X","event":{"type":"computer.pointer","computerId":"A","n":1}})",
        R"({"type":"computer.route","targetId":"X","event":{"type":"computer.pointer","computerId":"A","n":2}})"},
       R"({"type":"computer.route","targetId":"X","event":{"type":"computer.pointer","computerId":"A","n":2}})",
       std::nullopt},
  };
  const auto phone = delivery_target(app, "phone").value();
  for (const auto& c : cases) {
    auto rx = app.device_broadcast.subscribe_device("phone");
    for (const auto& t : c.queued) app.device_broadcast.send(t);
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value()) << c.what;
    auto out = coalesce_pointer_messages(first.value, rx, app, phone);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->message->text, c.sent) << c.what;
    EXPECT_EQ(out->held_back ? std::optional(out->held_back->text) : std::nullopt, c.held_back) << c.what;
  }
}

TEST_F(OutboundTest, SendsWhatTheFilterPassesInOrder) {
  start();
  const std::string texts[] = {
      pointer("A", 1),  pointer("B", 2), pointer("A", 3), pointer("B", 4), R"({"targetToken":"tablet","type":"x"})",
      R"({"type":"y"})"};
  for (const auto& t : texts) app.device_broadcast.send(t);
  EXPECT_EQ(finish(), OutboundEnd::aborted);
  EXPECT_EQ(socket->texts(), (std::vector<std::string>{texts[0], texts[1], texts[2], texts[3], texts[5]}));
  EXPECT_EQ(socket->closes, 0);
}

TEST_F(OutboundTest, QueuedTextsAreHeldInShortRunsAndReleasedBeforeTheTaskWaits) {
  struct Case {
    const char* what;
    int texts;
    bool ends_unsent;  // the run ends on a text this phone is not sent
    bool pointers;     // pointers of two computers in turn: each second one is held back by coalescing
  };
  for (const Case c : {Case{"one text", 1, false, false}, Case{"forty texts", 40, false, false},
                       Case{"the last for desktops only", 5, true, false},
                       Case{"a pointer and the one held back behind it", 2, false, true}}) {
    SCOPED_TRACE(c.what);
    socket = std::make_shared<ScriptedSocket>();
    control = std::make_shared<OutboundControl>();
    end.reset();
    start();
    for (int i = 0; i < c.texts; ++i) {
      app.device_broadcast.send(c.pointers ? pointer(i % 2 ? "B" : "A", i)
                                           : R"({"type":"x","n":)" + std::to_string(i) + "}");
    }
    if (c.ends_unsent) app.device_broadcast.send(R"({"desktopOnly":true,"type":"x"})");
    EXPECT_EQ(finish(), OutboundEnd::aborted);
    EXPECT_FALSE(held_when_idle);
    ASSERT_EQ(socket->texts().size(), static_cast<std::size_t>(c.texts));
    int held = 0;
    for (int run : socket->held_runs) {
      EXPECT_LE(run, 16);
      held += run;
    }
    // Nothing is held while nothing follows.
    EXPECT_EQ(held, c.ends_unsent ? c.texts : c.texts - 1);
  }
}

TEST_F(OutboundTest, DesktopAudioOlderThanSixtyMillisecondsIsDropped) {
  constexpr std::uint64_t now = 1'700'000'000'000'000;
  start(false, {std::chrono::seconds(1500), [] { return now; }});
  auto audio = [](std::uint64_t timestamp, std::uint8_t kind = 6) {
    MediaPacket p;
    p.kind = kind;
    p.timestamp_us = timestamp;
    p.payload = {1, 2, 3, 4};
    p.payload_length = 4;
    return std::make_shared<const std::vector<std::uint8_t>>(encode_media_packet(p));
  };
  const SharedBytes packets[] = {
      audio(now - 60'000),                                      // sent
      audio(now - 60'001),                                      // stale
      audio(now + 5'000),                                       // ahead of the clock: age 0, sent
      audio(now, 3),                                            // second-screen video never goes out here
      std::make_shared<const std::vector<std::uint8_t>>(4, 6),  // too short
  };
  for (const auto& p : packets) publish_binary_route(app, "phone", p);
  finish();
  ASSERT_EQ(socket->written.size(), 2u);
  EXPECT_EQ(socket->written[0].data, std::string(packets[0]->begin(), packets[0]->end()));
  EXPECT_EQ(socket->written[1].data, std::string(packets[2]->begin(), packets[2]->end()));
}

TEST_F(OutboundTest, FallingMoreThan128TextsBehindEndsTheTask) {
  for (int queued : {128, 129}) {
    SCOPED_TRACE(queued);
    socket = std::make_shared<ScriptedSocket>();
    control = std::make_shared<OutboundControl>();
    end.reset();
    start();
    for (int i = 0; i < queued; ++i) app.device_broadcast.send(R"({"type":"x","n":)" + std::to_string(i) + "}");
    const auto ended = finish();
    if (queued == 128) {
      EXPECT_EQ(ended, OutboundEnd::aborted);
      EXPECT_EQ(socket->texts().size(), 128u);
    } else {
      EXPECT_EQ(ended, OutboundEnd::lagged);
      EXPECT_TRUE(socket->written.empty());
    }
  }
}

TEST_F(OutboundTest, RevocationOfThisDeviceSendsOneNoticeAndOneCloseEvenWhenSendingFails) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    socket = std::make_shared<ScriptedSocket>();
    socket->fail_writes = failing;
    control = std::make_shared<OutboundControl>();
    end.reset();
    start();
    app.revocation_broadcast.send("tablet");
    io.restart();
    io.poll();
    EXPECT_FALSE(end);  // another device's revocation changes nothing
    app.revocation_broadcast.send("phone");
    EXPECT_EQ(finish(), OutboundEnd::revoked);
    ASSERT_EQ(socket->written.size(), 2u);
    EXPECT_EQ(socket->written[0].kind, 't');
    EXPECT_EQ(socket->written[0].data, R"({"type":"device.revoked"})");
    EXPECT_EQ(socket->written[1].kind, 'c');
  }
}

TEST_F(OutboundTest, AFailedSendOrAClosedRouteEndsTheTask) {
  socket->fail_writes = true;
  start();
  app.device_broadcast.send(R"({"type":"x"})");
  EXPECT_EQ(finish(), OutboundEnd::send_failed);

  socket = std::make_shared<ScriptedSocket>();
  control = std::make_shared<OutboundControl>();
  end.reset();
  start();
  release_device_session(app, "phone");  // drops the device's binary route
  EXPECT_EQ(finish(), OutboundEnd::route_closed);
}

TEST_F(OutboundTest, SecureConnectionsRenewTheFastLaneOffer) {
  start(true, {std::chrono::milliseconds(1), {}});
  for (int i = 0; i < 1000 && socket->written.size() < 2; ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  finish();
  ASSERT_GE(socket->written.size(), 2u);
  const auto messages = socket->messages();
  for (const auto& m : messages) {
    EXPECT_EQ(m.at("type"), "transport.ready");
    EXPECT_EQ(m.at("reliable"), "wss-pinned");
    EXPECT_EQ(m.at("fastLane").at("port"), app.bound_ports->get().fast_lane_udp);
  }
  EXPECT_NE(messages[0].at("fastLane").at("sessionId"), messages[1].at("fastLane").at("sessionId"));
  const auto removed = app.fast_lanes->with(
      [](security::FastLaneTable& t) { return t.remove_by_connection("0f0e0d0c-0b0a-4908-8706-050403020100"); });
  EXPECT_EQ(*removed, socket->written.size());
}

}  // namespace
}  // namespace korvanet::server
