#include "cable/session.hpp"

#include <condition_variable>
#include <mutex>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"
#include "cable/status.hpp"
#include "cable_harness.hpp"
#include "hub/device_session.hpp"
#include "hub/dispatcher.hpp"
#include "hub/paired_device_registry.hpp"
#include "hub/second_screen_touch.hpp"
#include "protocol/media_packet.hpp"
#include "support/nested_json.hpp"
#include "support/scripted_socket.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::cable {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Cable;

constexpr const char* kPhoneToken = "phone-token";

nlohmann::json hello(std::optional<std::string> token = kPhoneToken, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json h = {{"type", "client.hello"}};
  if (token) h["token"] = *token;
  h.update(extra);
  return h;
}

// What a quiet session sends: keepalives only (the devices patch of its own connection is
// broadcast before it subscribes).
// A keepalive, or a devices patch: those are coalesced, so one can follow any connection change.
auto IsKeepalive() { return ::testing::AnyOf(::testing::Eq("transport.keepalive"), ::testing::Eq("state.patch")); }

// Short times, so that no test waits for the real ones.
CableSessionOptions quick() {
  CableSessionOptions o;
  o.hello_limit = 200ms;
  o.pairing_limit = 400ms;
  o.pairing_poll = 20ms;
  o.tick = 30ms;
  o.heartbeat_silence = 150ms;
  o.input_diagnostics = false;
  return o;
}

class CableSessionTest : public server::testing::ServerFixture {
 protected:
  void SetUp() override {
    static server::Runtime runtime;  // the blocking pool of the pairing calls
    locked().paired_devices[kPhoneToken] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    ASSERT_TRUE(app.subsystems->provide(board));
    // As the composition root does: a device's hello has no handler's answer.
    dispatcher->install("client.hello", [](server::HandlerContext) -> asio::awaitable<void> { co_return; });
    app.dispatcher = dispatcher;
  }
  std::shared_ptr<UsbStatusBoard> board = std::make_shared<UsbStatusBoard>();
  std::shared_ptr<server::Dispatcher> dispatcher = std::make_shared<server::Dispatcher>();

  // Runs `fn` on the cable's I/O thread and waits for it.
  template <class F>
  static void on_io(Cable& cable, F fn) {
    std::promise<void> done;
    asio::post(cable.io(), [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

TEST_F(CableSessionTest, NoHelloEndsTheCableWithNothingSent) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"silence", std::nullopt},
      {"not JSON", std::string("hello")},
      {"a media packet", std::string("KVMP") + std::string(20, '\0')},
      {"another type", std::string(R"({"type":"device.heartbeat","token":"phone-token"})")},
      {"not an object", std::string(R"(["client.hello"])")},
      {"nested too deep",
       R"({"type":"client.hello","token":"phone-token","x":)" + korvanet::testing::nested_json(128, false) + "}"},
  };
  for (const auto& [name, first] : cases) {
    SCOPED_TRACE(name);
    Cable cable(app, "ios", quick());
    if (first) cable.phone->send(*first);
    EXPECT_EQ(cable.phone->read(), std::nullopt);
    cable.wait_session_end();
  }
  EXPECT_EQ(board->usb_connection_status().ios_active_connections, 0u);
}

TEST_F(CableSessionTest, HelloWithoutUsableTokenAndNoWindowWaitsWithKeepalives) {
  for (const auto& first : {hello(std::nullopt), hello(""), hello(std::nullopt, {{"token", 7}})}) {
    SCOPED_TRACE(first.dump());
    Cable cable(app, "ios", quick());
    cable.phone->send_json(first);
    cable.phone->send_json(hello(kPhoneToken));  // ignored during the pairing phase
    const auto types = cable.phone->types_until_end();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], "usb.pairing_required");
    for (std::size_t i = 1; i < types.size(); ++i) EXPECT_EQ(types[i], "transport.keepalive");
  }
  EXPECT_EQ(locked().paired_devices.size(), 2u);  // the desktop UI's entry and the phone
}

TEST_F(CableSessionTest, UnknownTokenWithoutWindowIsRevoked) {
  Cable cable(app, "ios", quick());
  cable.phone->send_json(hello("someone-else"));
  EXPECT_EQ(cable.phone->types_until_end(), std::vector<std::string>{"device.revoked"});
}

TEST_F(CableSessionTest, OpenWindowPairsANewDeviceAndStaysOpen) {
  start_pairing_window(locked(), app.desktop_id);
  auto observer = app.device_broadcast.subscribe();
  Cable cable(app, "ios", quick());
  cable.phone->send_json(hello("not-known", {{"deviceName", "  Anna's iPhone  "}, {"cableHeartbeat", "true"}}));
  const auto pair = cable.phone->read_json();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->at("type"), "usb.pair");
  const std::string token = pair->at("token");
  EXPECT_NE(token, "not-known");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(pair->at("device").at("name"), "Anna's iPhone");
  EXPECT_EQ(pair->at("device").at("platform"), "ios");
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  {
    auto guard = app.state->lock_or_fatal();
    EXPECT_TRUE(guard->paired_devices.contains(token));
    EXPECT_TRUE(guard->pending_pairing.has_value());
  }
  const auto file = dir.path() / "paired-devices.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(korvanet::testing::read_text(file).find(token), std::string::npos);
  const auto broadcasts = drain(observer);
  ASSERT_GE(broadcasts.size(), 2u);
  EXPECT_EQ(broadcasts[0].at("type"), "state.patch");
  EXPECT_EQ(broadcasts[1].at("type"), "pairing.success");
  EXPECT_EQ(broadcasts[1].at("desktopOnly"), true);
}

TEST_F(CableSessionTest, PairingPhasePairsOnceTheWindowOpens) {
  auto options = quick();
  options.pairing_limit = 20s;
  Cable cable(app, "android", options);
  cable.phone->send_json(hello(std::nullopt, {{"deviceName", 42}}));
  EXPECT_EQ(cable.phone->read_json()->at("type"), "usb.pairing_required");
  EXPECT_EQ(cable.phone->read_json()->at("type"), "transport.keepalive");
  start_pairing_window(*app.state->lock_or_fatal(), app.desktop_id);
  const auto pair = cable.phone->next_of("usb.pair");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->at("device").at("name"), "USB Device");
  EXPECT_EQ(pair->at("device").at("platform"), "android");
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  EXPECT_EQ(cable.phone->read_json()->at("type"), "transport.ready");
}

TEST_F(CableSessionTest, APairedDeviceGetsTheBroadcastsAWebSocketDeviceGets) {
  Cable cable(app, "ios", quick());
  auto socket = std::make_shared<server::testing::ScriptedSocket>();
  on_io(cable, [&] {
    socket->open_until_closed = server::TaskWake::make(cable.io().get_executor());
    asio::co_spawn(cable.io(), server::device_session(socket, app, kPhoneToken, false), asio::detached);
  });
  cable.phone->send_json(hello());
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  EXPECT_EQ(board->usb_connection_status().ios_active_connections, 1u);
  const nlohmann::json patch = {{"type", "state.patch"}, {"state", {{"activeProfileId", "studio"}}}};
  server::broadcast_message(app, patch);
  // Past any devices patch of the WebSocket connection.
  auto cable_patch = cable.phone->next_of("state.patch");
  while (cable_patch && !cable_patch->at("state").contains("activeProfileId")) {
    cable_patch = cable.phone->next_of("state.patch");
  }
  ASSERT_TRUE(cable_patch);
  // The device list shows both connections while both are open.
  EXPECT_EQ(locked().paired_devices.at(kPhoneToken).connection_type, "both");
  std::vector<std::string> websocket;
  on_io(cable, [&] {
    websocket = socket->texts();
    socket->abort_transport();
  });
  EXPECT_NE(std::find(websocket.begin(), websocket.end(), cable_patch->dump()), websocket.end());
  cable.phone->close();
  cable.wait_session_end();
  EXPECT_EQ(board->usb_connection_status().ios_active_connections, 0u);
}

TEST_F(CableSessionTest, RepeatedHello) {
  {
    Cable cable(app, "ios", quick());
    cable.phone->send_json(hello());
    EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
    cable.phone->send_json(hello());
    EXPECT_TRUE(cable.phone->next_of("state.snapshot"));
    cable.phone->send_json(hello("another"));
    // Ended silently: only keepalives.
    for (const auto& type : cable.phone->types_until_end()) EXPECT_THAT(type, IsKeepalive());
  }
  {
    // The session's token is gone while a window is open: the repeated hello pairs nothing.
    start_pairing_window(locked(), app.desktop_id);
    Cable cable(app, "ios", quick());
    cable.phone->send_json(hello());
    EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
    app.state->lock_or_fatal()->paired_devices.erase(kPhoneToken);
    cable.phone->send_json(hello());
    for (const auto& type : cable.phone->types_until_end()) EXPECT_THAT(type, IsKeepalive());
    EXPECT_EQ(locked().paired_devices.size(), 1u);  // the desktop UI's entry only
  }
}

TEST_F(CableSessionTest, RevocationEndsTheSession) {
  Cable cable(app, "ios", quick());
  cable.phone->send_json(hello());
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  app.revocation_broadcast.send("another-device");
  ASSERT_EQ(server::revoke_paired_device(app, "p"), true);
  EXPECT_TRUE(cable.phone->next_of("device.revoked"));
  EXPECT_EQ(cable.phone->read(), std::nullopt);
}

TEST_F(CableSessionTest, ARevocationLostToALagIsStillSeen) {
  Cable cable(app, "ios", quick());
  cable.phone->send_json(hello());
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  std::promise<void> release;
  std::promise<void> held;
  asio::post(cable.io(), [&] {
    held.set_value();
    release.get_future().wait();  // the session runs nothing meanwhile
  });
  held.get_future().wait();
  app.state->lock_or_fatal()->paired_devices.erase(kPhoneToken);
  app.revocation_broadcast.send(kPhoneToken);
  for (int i = 0; i < 40; ++i) app.revocation_broadcast.send("other-" + std::to_string(i));
  release.set_value();
  EXPECT_TRUE(cable.phone->next_of("device.revoked"));
  EXPECT_EQ(cable.phone->read(), std::nullopt);
}

TEST_F(CableSessionTest, HeartbeatClosesASilentDeviceThatAskedForIt) {
  ::testing::internal::CaptureStderr();
  {
    Cable cable(app, "ios", quick());
    cable.phone->send_json(hello(kPhoneToken, {{"cableHeartbeat", true}}));
    const auto types = cable.phone->types_until_end();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0], "state.snapshot");
  }
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[korvanet-usb] ios stopped replying; closing stale cable session\n"), std::string::npos);

  // Without the heartbeat (a text "true" does not ask for it) silence is fine.
  Cable cable(app, "ios", quick());
  cable.phone->send_json(hello(kPhoneToken, {{"cableHeartbeat", "true"}}));
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  for (int keepalives = 0; keepalives < 8;) {
    const auto type = cable.phone->read_json()->at("type").get<std::string>();
    EXPECT_THAT(type, IsKeepalive());
    keepalives += type == "transport.keepalive";
  }
  EXPECT_FALSE(cable.session_ended());
}

TEST_F(CableSessionTest, AssetRequests) {
  {
    auto guard = app.state->lock_or_fatal();
    guard->assets["small"] = {"image/png",
                              std::make_shared<const std::vector<std::uint8_t>>(Payload{'h', 'e', 'l', 'l', 'o'})};
    guard->assets["big"] = {"image/png",
                            std::make_shared<const std::vector<std::uint8_t>>(Payload(10 * 1024 * 1024, 1))};
  }
  Cable cable(app, "ios", quick());
  cable.phone->send_json(hello());
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  const std::vector<std::pair<nlohmann::json, nlohmann::json>> cases = {
      {{{"type", "asset.request"}}, {{"assetId", ""}, {"error", "not_found"}, {"type", "asset.response"}}},
      {{{"type", "asset.request"}, {"assetId", 5}},
       {{"assetId", ""}, {"error", "not_found"}, {"type", "asset.response"}}},
      {{{"type", "asset.request"}, {"assetId", "small"}},
       {{"assetId", "small"}, {"contentType", "image/png"}, {"data", "aGVsbG8="}, {"type", "asset.response"}}},
      {{{"type", "asset.request"}, {"assetId", "big"}},
       {{"assetId", "big"}, {"error", "too_large"}, {"type", "asset.response"}}},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request.dump());
    cable.phone->send_json(request);
    EXPECT_EQ(cable.phone->next_of("asset.response"), expected);
  }
  // Nested too deep to be read: answered as a message that is not JSON.
  cable.phone->send(R"({"type":"asset.request","assetId":"small","x":)" + std::string(60000, '[') +
                    std::string(60000, ']') + "}");
  const auto answer = cable.phone->next_of("error");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("code"), "bad_message");
}

TEST_F(CableSessionTest, BinaryRouteDropsOnlyStaleDesktopAudio) {
  constexpr std::uint64_t kNow = 1'700'000'000'000'000;
  auto options = quick();
  options.media_clock = [] { return kNow; };
  Cable cable(app, "ios", options);
  cable.phone->send_json(hello());
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  const auto audio = [](std::uint64_t timestamp) {
    server::MediaPacket p;
    p.kind = 6;
    p.timestamp_us = timestamp;
    p.payload = {1, 2};
    p.payload_length = 2;
    return server::encode_media_packet(p);
  };
  const std::vector<Payload> published = {audio(kNow - 61'000), audio(kNow - 59'000), audio(kNow + 1'000'000),
                                          Payload{'r', 'a', 'w'}};
  for (const auto& packet : published) {
    server::publish_binary_route(app, kPhoneToken, std::make_shared<const std::vector<std::uint8_t>>(packet));
  }
  std::vector<Payload> received;
  while (received.size() < 3) {
    const auto payload = cable.phone->read();
    ASSERT_TRUE(payload);
    if (payload->rfind("KVMP", 0) == 0 || *payload == "raw") received.emplace_back(payload->begin(), payload->end());
  }
  EXPECT_EQ(received, (std::vector<Payload>{published[1], published[2], published[3]}));
}

TEST_F(CableSessionTest, OnlyAndroidSessionsGetTheFastLaneAndItsRenewal) {
  auto options = quick();
  options.transport_ready_renewal = 100ms;
  {
    Cable cable(app, "android", options);
    cable.phone->send_json(hello());
    EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
    const auto ready = cable.phone->read_json();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->at("type"), "transport.ready");
    EXPECT_EQ(ready->at("reliable"), "usb");
    EXPECT_EQ(ready->at("fastLane").at("expiresInSeconds"), 1800);
    EXPECT_TRUE(cable.phone->next_of("transport.ready"));  // renewed
    EXPECT_GE(app.fast_lanes->lock_or_fatal()->size(), 2u);
    cable.phone->close();
    cable.wait_session_end();
    EXPECT_EQ(app.fast_lanes->lock_or_fatal()->size(), 0u);
    EXPECT_EQ(board->usb_connection_status().android_active_connections, 0u);
  }
  Cable cable(app, "ios", options);
  cable.phone->send_json(hello());
  for (int i = 0; i < 8; ++i) EXPECT_NE(cable.phone->read_json()->at("type"), "transport.ready");
}

TEST_F(CableSessionTest, InputDiagnosticsCountTrackpadEvents) {
  auto options = quick();
  options.input_diagnostics = true;
  ::testing::internal::CaptureStderr();
  {
    Cable cable(app, "ios", options);
    cable.phone->send_json(hello());
    EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
    for (const char* event : {"move", "move", "click", "swipe"}) {
      cable.phone->send_json(nlohmann::json{{"type", "trackpad.event"}, {"event", event}});
    }
    cable.phone->send_json(nlohmann::json{{"type", "asset.request"}});
    EXPECT_TRUE(cable.phone->next_of("asset.response"));  // every event before it is handled
    EXPECT_TRUE(cable.phone->next_of("transport.keepalive"));
    EXPECT_TRUE(cable.phone->next_of("transport.keepalive"));
  }
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[korvanet-usb-input] move=2 click=1 scroll=0 button=0 contact=0\n"), std::string::npos);
  EXPECT_EQ(err.find("[korvanet-usb-input] move=0"), std::string::npos);
}

TEST_F(CableSessionTest, CameraPacketsAndLargeFramesOnceAuthenticated) {
  std::atomic<std::size_t> camera_bytes{0};
  auto extensions = std::make_shared<server::HubExtensions>();
  extensions->camera.receive_camera_packet = [&](const std::string&, std::span<const std::uint8_t> payload) {
    camera_bytes += payload.size();
    return Status{};
  };
  app.extensions = extensions;
  Cable cable(app, "ios", quick());
  // Before the hello, a long frame is skipped unread.
  cable.phone->send(std::string(kUnauthenticatedFrameLimit + 1, 'x'));
  cable.phone->send_json(hello());
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  server::MediaPacket camera;
  camera.kind = 1;
  camera.payload = Payload(1024 * 1024, 7);
  camera.payload_length = static_cast<std::uint32_t>(camera.payload.size());
  const auto packet = server::encode_media_packet(camera);
  cable.phone->send(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
  cable.phone->send_json(nlohmann::json{{"type", "asset.request"}});
  EXPECT_TRUE(cable.phone->next_of("asset.response"));
  EXPECT_EQ(camera_bytes.load(), camera.payload.size());
}

// Seed replay of the hello reader: whatever the first frame, the device gets nothing, a refusal or
// the pairing phase, and only a paired token is accepted.
TEST_F(CableSessionTest, HelloSeedReplay) {
  const std::vector<std::string> seeds = {
      hello().dump(), hello(std::nullopt).dump(), R"({"type":"client.hello","token":null})",
      R"({"type":"client.hello","deviceName":{"a":1}})", R"({"type":"client.hello","token":"phone-token","x":[)"};
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::string first = seeds[random() % seeds.size()];
    for (int edits = static_cast<int>(random() % 4); edits > 0 && !first.empty(); --edits) {
      first[random() % first.size()] = static_cast<char>(random());
    }
    Cable cable(app, "ios", quick());
    cable.phone->send(first);
    const auto reply = cable.phone->read_json();
    if (!reply) continue;
    const std::string type = reply->value("type", "");
    EXPECT_TRUE(type == "state.snapshot" || type == "device.revoked" || type == "usb.pairing_required") << type;
    if (type == "state.snapshot") {
      const auto parsed = nlohmann::json::parse(first);
      EXPECT_EQ(parsed.at("token"), kPhoneToken);
    }
  }
}

TEST_F(CableSessionTest, TheDeviceGetsNothingBroadcastBeforeItIsAccepted) {
  Cable cable(app, "ios", quick());
  cable.phone->send_json(hello());
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  // The loop's first keepalive comes at once, right behind the subscriptions.
  EXPECT_EQ(cable.phone->read_json()->at("type"), "transport.keepalive");
  const nlohmann::json patch = {{"type", "state.patch"}, {"state", {{"activeProfileId", "studio"}}}};
  server::broadcast_message(app, patch);
  for (int reads = 0; reads < 100; ++reads) {
    const auto message = cable.phone->read_json();
    ASSERT_TRUE(message);
    if (message->at("type") != "transport.keepalive") {
      EXPECT_EQ(*message, patch);
      return;
    }
  }
  ADD_FAILURE() << "the patch never came";
}

TEST_F(CableSessionTest, AFrameLongerThanTheFirstRightBehindTheHelloIsRead) {
  locked().assets["small"] = {"image/png", std::make_shared<const std::vector<std::uint8_t>>(Payload{'h', 'i'})};
  const nlohmann::json big = {
      {"type", "asset.request"}, {"assetId", "small"}, {"pad", std::string(kUnauthenticatedFrameLimit + 4096, 'p')}};
  const nlohmann::json after = {{"type", "asset.request"}, {"assetId", "after"}};
  Cable cable(app, "ios", quick());
  // In one write, so the reader meets the long frame before the session has answered the hello.
  cable.phone->write_raw(testing::frame_bytes(hello().dump()) + testing::frame_bytes(big.dump()) +
                         testing::frame_bytes(after.dump()));
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  EXPECT_EQ(cable.phone->next_of("asset.response")->at("assetId"), "small");
  EXPECT_EQ(cable.phone->next_of("asset.response")->at("assetId"), "after");
}

// A touch whose injection never ends until the test says so.
struct HeldTouches {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool released = false;
  void apply() {
    std::unique_lock lock(mutex);
    ++calls;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  bool wait_calls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return calls >= n; });  // a guard against a hang only
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(CableSessionTest, ASlowTouchHoldsUpNeitherTheSessionNorItsEnd) {
  const auto held = std::make_shared<HeldTouches>();
  auto extensions = std::make_shared<server::HubExtensions>();
  extensions->second_screen.handle_touch_input = [held](const std::string&, const nlohmann::json&) { held->apply(); };
  app.extensions = extensions;
  // As the composition root installs it.
  dispatcher->install("touch.input", [](server::HandlerContext c) -> asio::awaitable<void> {
    server::handle_touch_input(c.app_state, c.token, c.message);
    co_return;
  });
  const nlohmann::json touch = {
      {"type", "touch.input"}, {"action", "click"}, {"touches", nlohmann::json::array({{{"x", 0.5}, {"y", 0.5}}})}};
  server::MediaPacket packet;
  packet.kind = 4;
  const auto text = touch.dump();
  packet.payload.assign(text.begin(), text.end());
  packet.payload_length = static_cast<std::uint32_t>(packet.payload.size());
  const auto bytes = server::encode_media_packet(packet);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a touch.input message", text},
      {"a touch packet", std::string(bytes.begin(), bytes.end())},
  };
  int calls = 0;
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    Cable cable(app, "ios", quick());
    cable.phone->send_json(hello());
    EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
    cable.phone->send(frame);
    ASSERT_TRUE(held->wait_calls(++calls));
    // The touch is still being applied, and the session answers.
    cable.phone->send_json(nlohmann::json{{"type", "asset.request"}});
    EXPECT_TRUE(cable.phone->next_of("asset.response"));
    cable.phone->send(frame);
    cable.phone->close();
    cable.wait_session_end();
  }
  held->release();
}

TEST_F(CableSessionTest, PipelinedSlowMessagesKeepTheSessionReadingItsBroadcast) {
  // Each message broadcasts a dozen answers to its device, then takes a while, as a second-screen
  // start or stop does.
  dispatcher->install("display.control", [](server::HandlerContext c) -> asio::awaitable<void> {
    for (int part = 0; part < 12; ++part) {
      server::broadcast_message(
          c.app_state,
          {{"type", "display.status"}, {"targetToken", c.token}, {"n", c.message.value("n", -1)}, {"part", part}});
    }
    asio::steady_timer busy(co_await asio::this_coro::executor, 1ms);
    co_await busy.async_wait(asio::use_awaitable);
  });
  Cable cable(app, "ios", quick());
  cable.phone->send_json(hello());
  EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
  std::thread pipelining([&] {
    for (int n = 0; n < 200; ++n) cable.phone->send_json({{"type", "display.control"}, {"n", n}});
  });
  int last_parts = 0;
  while (last_parts < 200) {
    const auto message = cable.phone->read_json();
    if (!message) break;
    if (message->at("type") == "display.status" && message->at("part") == 11) ++last_parts;
  }
  pipelining.join();
  EXPECT_EQ(last_parts, 200);
  EXPECT_FALSE(cable.session_ended());
}

TEST_F(CableSessionTest, TheLogSaysWhyASessionEnded) {
  const std::vector<std::pair<std::function<void(Cable&)>, std::string>> cases = {
      {[](Cable& c) { c.phone->close(); }, "the cable closed"},
      {[this](Cable&) { ASSERT_EQ(server::revoke_paired_device(app, "p"), true); }, "the device was revoked"},
      {[](Cable& c) { c.phone->send_json(hello("another")); }, "a repeated client.hello carried another token"},
  };
  for (const auto& [end, reason] : cases) {
    SCOPED_TRACE(reason);
    locked().paired_devices[kPhoneToken] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    ::testing::internal::CaptureStderr();
    {
      Cable cable(app, "ios", quick());
      cable.phone->send_json(hello());
      EXPECT_EQ(cable.phone->read_json()->at("type"), "state.snapshot");
      end(cable);
      cable.wait_session_end();
    }
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[korvanet-usb] ios cable session ended: " + reason + "\n"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace korvanet::cable
