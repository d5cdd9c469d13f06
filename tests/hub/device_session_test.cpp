#include "hub/device_session.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "hub/connection_guard.hpp"
#include "hub/dispatcher.hpp"
#include "hub/extensions.hpp"
#include "protocol/media_packet.hpp"
#include "support/scripted_socket.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

namespace asio = boost::asio;
using testing::ScriptedSocket;

security::FastLaneSessionId session_id_of(const std::string& base64) {
  security::FastLaneSessionId id{};
  std::array<std::uint8_t, 18> out{};
  EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  std::copy_n(out.begin(), id.size(), id.begin());
  return id;
}

std::vector<std::uint8_t> media(std::uint8_t kind, std::uint32_t sequence = 0) {
  MediaPacket p;
  p.kind = kind;
  p.sequence = sequence;
  p.payload = {9, 8, 7};
  p.payload_length = 3;
  return encode_media_packet(p);
}

class DeviceSessionTest : public testing::ServerFixture {
 protected:
  void SetUp() override { locked().paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}}; }

  // Runs a whole session over the scripted connection: every frame has arrived, then the end.
  void run(bool secure = false) {
    asio::io_context io;
    asio::co_spawn(io, device_session(socket, app, "phone", secure), asio::detached);
    io.run();
  }

  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
};

TEST_F(DeviceSessionTest, FirstMessagesOnEachListener) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    socket = std::make_shared<ScriptedSocket>();
    run(secure);
    const auto messages = socket->messages();
    ASSERT_EQ(messages.size(), secure ? 2u : 1u);
    EXPECT_EQ(messages[0].at("type"), "state.snapshot");
    std::vector<std::string> keys;
    for (const auto& [key, value] : messages[0].at("state").items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"desktopPlatform", "devices", "lyrics", "music", "obs", "system"}));
    if (secure) {
      EXPECT_EQ(socket->texts()[1].rfind(R"({"fastLane":{"expiresInSeconds":1800,"key":)", 0), 0u);
      EXPECT_EQ(messages[1].at("reliable"), "wss-pinned");
      // Offered on this connection and gone with it.
      const auto id = session_id_of(messages[1].at("fastLane").at("sessionId"));
      EXPECT_EQ(*app.fast_lanes->with([&](security::FastLaneTable& t) { return t.find(id) == nullptr; }), true);
    }
    // The snapshot already shows the device connected; the guard counted it out again.
    EXPECT_EQ(messages[0].at("state").at("devices").size(), 2u);
    EXPECT_FALSE(locked().connection_counts.contains("phone"));
  }
}

// Greets every device after its snapshot, naming it.
class GreetingHook final : public SessionHook {
 public:
  Result<std::optional<std::string>> after_snapshot(const AppState&, const std::string& token) const override {
    return std::optional<std::string>(R"({"type":"greeting","to":")" + token + "\"}");
  }
};

TEST_F(DeviceSessionTest, SessionHooksSendTheirTextAfterTheSnapshotAndTheOffer) {
  auto extensions = std::make_shared<HubExtensions>();
  extensions->add(std::make_shared<GreetingHook>()).add(std::make_shared<SessionHook>());
  app.extensions = extensions;
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    socket = std::make_shared<ScriptedSocket>();
    run(secure);
    const auto messages = socket->messages();
    ASSERT_EQ(messages.size(), secure ? 3u : 2u);
    EXPECT_EQ(messages.back(), nlohmann::json({{"type", "greeting"}, {"to", "phone"}}));
  }
}

TEST_F(DeviceSessionTest, AnExtraConnectionsSnapshotCarriesTheNewLastSeen) {
  constexpr const char* kEarlier = "2000-01-01T00:00:00.000Z";
  auto first = broadcast_devices_patch(app, "phone", ConnectionKind::network);
  for (auto& d : locked().snapshot.devices) d.last_seen_at = kEarlier;
  run();
  const auto messages = socket->messages();
  ASSERT_FALSE(messages.empty());
  ASSERT_EQ(messages[0].at("type"), "state.snapshot");
  const auto& devices = messages[0].at("state").at("devices");
  const auto phone = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.at("id") == "p"; });
  ASSERT_NE(phone, devices.end());
  EXPECT_EQ(phone->at("connectionType"), "network");
  EXPECT_NE(phone->at("lastSeenAt"), kEarlier);
}

TEST_F(DeviceSessionTest, EarlyEndWhenTheSnapshotCannotBeSent) {
  socket->fail_writes = true;
  ::testing::internal::CaptureStderr();
  run(true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sablecrest] websocket closed before snapshot\n"), std::string::npos);
  EXPECT_EQ(err.find("websocket disconnected"), std::string::npos);
  EXPECT_EQ(socket->written.size(), 1u);  // no offer after the failed snapshot
  EXPECT_FALSE(locked().connection_counts.contains("phone"));
  EXPECT_EQ(locked().paired_devices.at("phone").is_connected, false);
}

TEST_F(DeviceSessionTest, PointerBurstsCollapseAtMost128AtATime) {
  std::vector<std::string> seen;
  const auto record = [&](HandlerContext c) -> asio::awaitable<void> {
    seen.push_back(c.message.contains("seq") ? std::to_string(c.message.at("seq").get<int>())
                                             : c.message.at("type").get<std::string>());
    co_return;
  };
  auto dispatcher = std::make_shared<Dispatcher>();
  dispatcher->install("computer.pointer", record);
  dispatcher->install("display.status", record);
  app.dispatcher = dispatcher;
  for (int i = 1; i <= 200; ++i) {
    socket->arrive_text(nlohmann::json{{"type", "computer.pointer"}, {"computerId", "A"}, {"seq", i}}.dump());
  }
  socket->arrive_text(R"({"type":"computer.pointer","computerId":"B","seq":201})");
  socket->arrive_text(R"({"type":"computer.pointer","computerId":"A","seq":202})");
  socket->arrive_binary(media(4));
  socket->arrive_text(R"({"type":"display.status"})");
  // Nested too deep to be read: neither coalesced with each other nor handed to the handler.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  socket->arrive_text(R"({"type":"computer.pointer","computerId":"A","seq":203,"at":)" + deep + "}");
  socket->arrive_text(R"({"type":"computer.pointer","computerId":"A","seq":204,"at":)" + deep + "}");
  run();
  EXPECT_EQ(seen, (std::vector<std::string>{"129", "200", "201", "202", "display.status"}));
}

TEST_F(DeviceSessionTest, CameraAndMicrophonePackets) {
  std::vector<std::string> calls;
  bool source = false;
  auto extensions = std::make_shared<HubExtensions>();
  extensions->add(camera_session_release());
  extensions->camera = {
      [&](const std::string& token, std::span<const std::uint8_t> payload) {
        calls.push_back("camera:" + token + ":" + std::to_string(payload.size()));
        return Status{};
      },
      [&](const std::string&) { return source; },
      [&] {
        calls.push_back("recovery");
        return true;
      },
      [&](const std::string&, std::span<const std::uint8_t>, std::uint32_t sequence) {
        calls.push_back("mic:" + std::to_string(sequence));
      },
      [&](const std::string&) { calls.push_back("end-audio"); },
      [&](const AppState&, const std::string&) { calls.push_back("release-camera"); },
  };
  app.extensions = extensions;
  auto rx = app.device_broadcast.subscribe();
  socket->arrive_binary(media(1));
  socket->arrive_binary(media(2, 7));
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"camera:phone:3", "end-audio", "release-camera"}));
  for (const auto& m : drain(rx)) EXPECT_NE(m.at("type"), "camera.control");

  calls.clear();
  source = true;
  socket = std::make_shared<ScriptedSocket>();
  socket->arrive_binary(media(1));
  socket->arrive_binary(media(2, 7));
  auto bad = media(2);
  bad[0] = 'X';
  socket->arrive_binary(bad);
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"camera:phone:3", "recovery", "mic:7", "release-camera"}));
  bool keyframe = false;
  for (const auto& m : drain(rx)) {
    if (m.at("type") == "camera.control") {
      keyframe = true;
      EXPECT_EQ(m, (nlohmann::json{{"action", "keyframe"}, {"targetToken", "phone"}, {"type", "camera.control"}}));
    }
  }
  EXPECT_TRUE(keyframe);
}

TEST_F(DeviceSessionTest, CloseAndErrorAreLoggedAndEndTheSession) {
  struct Case {
    IncomingFrame frame;
    const char* line;
  };
  const Case cases[] = {
      {{IncomingFrame::Kind::close, "code 1000"}, "[sablecrest] websocket close from client: code 1000\n"},
      {{IncomingFrame::Kind::error, "message too big"}, "[sablecrest] websocket error: message too big\n"},
  };
  for (const auto& c : cases) {
    socket = std::make_shared<ScriptedSocket>();
    socket->incoming.push_back(c.frame);
    socket->arrive_text(R"({"type":"never.read"})");
    auto rx = app.device_broadcast.subscribe();
    ::testing::internal::CaptureStderr();
    run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto line = err.find(c.line);
    EXPECT_NE(line, std::string::npos) << err;
    EXPECT_GT(err.find("[sablecrest] websocket disconnected\n"), line);
    EXPECT_EQ(socket->incoming.size(), 1u);  // nothing is read after the end
    EXPECT_TRUE(socket->aborted);
    // The connect and disconnect patches; no error reply to an unread message.
    for (const auto& m : drain(rx)) EXPECT_EQ(m.at("type"), "state.patch");
  }
}

TEST_F(DeviceSessionTest, AnOutboundTaskThatEndsClosesTheConnection) {
  asio::io_context io;
  socket->open_until_closed = TaskWake::make(io.get_executor());
  asio::co_spawn(io, device_session(socket, app, "phone", false), asio::detached);
  io.poll();
  EXPECT_EQ(socket->closes, 0);
  EXPECT_TRUE(locked().connection_counts.contains("phone"));
  // The device falls more than 128 texts behind.
  for (int i = 0; i < 129; ++i) app.device_broadcast.send(R"({"type":"x"})");
  io.run();
  EXPECT_EQ(socket->closes, 1);
  EXPECT_EQ(socket->written.size(), 1u);  // the snapshot only
  EXPECT_FALSE(locked().connection_counts.contains("phone"));
  socket->open_until_closed.reset();  // its timer belongs to `io`
}

TEST_F(DeviceSessionTest, ADeviceFloodingItselfWithErrorRepliesNeverCutsOffAnother) {
  locked().paired_devices["tablet"] = security::Device{"t", "Tablet", "ios", "t", {}, {}, {}};
  asio::io_context io;
  auto tablet = std::make_shared<ScriptedSocket>();
  tablet->open_until_closed = TaskWake::make(io.get_executor());
  asio::co_spawn(io, device_session(tablet, app, "tablet", false), asio::detached);
  io.poll();
  // Far more error replies, all addressed to the phone, than the shared ring holds.
  for (int i = 0; i < 3 * 128; ++i) socket->arrive_text("not json");
  socket->open_until_closed = TaskWake::make(io.get_executor());
  asio::co_spawn(io, device_session(socket, app, "phone", false), asio::detached);
  io.restart();
  io.poll();
  broadcast_message(app, {{"type", "display.status"}, {"general", true}});
  io.restart();
  io.poll();

  EXPECT_EQ(tablet->closes, 0);
  const auto got = tablet->messages();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (nlohmann::json{{"general", true}, {"type", "display.status"}}));
  for (const auto& m : got) EXPECT_NE(m.at("type"), "error");
  EXPECT_EQ(socket->closes, 1);  // the phone fell behind on its own replies

  tablet->incoming.push_back({IncomingFrame::Kind::end, ""});
  tablet->open_until_closed->notify();
  io.restart();
  io.run();
  socket->open_until_closed.reset();
  tablet->open_until_closed.reset();
}

}  // namespace
}  // namespace korvanet::server
