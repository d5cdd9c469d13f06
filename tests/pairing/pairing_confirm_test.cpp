#include <gtest/gtest.h>

#include "hub/paired_device_registry.hpp"
#include "pairing/pairing_routes.hpp"
#include "security/paired_devices.hpp"
#include "storage/store_writer.hpp"
#include "support/server_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

using security::ConfirmPairingRequest;
using security::SteadyClock;
using std::chrono::seconds;

class PairingConfirmTest : public testing::ServerFixture {
 protected:
  const SteadyClock::time_point t0 = SteadyClock::now();

  security::PendingPairing open_window() { return start_pairing_window(locked(), app.desktop_id); }

  static ConfirmPairingRequest with_pin(std::string pin) {
    ConfirmPairingRequest r;
    r.pin = std::move(pin);
    return r;
  }
  static std::string wrong_pin(const security::PendingPairing& w) { return w.pin == "100000" ? "100001" : "100000"; }
};

TEST_F(PairingConfirmTest, ThePinPairsANewDeviceSavesItAndTellsTheDevices) {
  auto receiver = app.device_broadcast.subscribe();
  const auto window = open_window();
  auto request = with_pin(window.pin);
  request.session_id = window.id;

  const HttpReply reply = confirm_pairing(app, "192.168.1.50", request, t0);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.content_type, "application/json");
  const auto body = nlohmann::json::parse(reply.body);
  const std::string token = body.at("token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(reply.body.find(R"({"device":{)"), 0u);  // sorted keys, compact
  const auto& device = body.at("device");
  EXPECT_EQ(device.at("name"), "Mobile Device");
  EXPECT_EQ(device.at("platform"), "ios");
  EXPECT_EQ(device.at("isConnected"), false);
  EXPECT_EQ(device.at("id").get<std::string>().size(), 36u);
  EXPECT_EQ(device.at("lastSeenAt").get<std::string>().size(), 24u);
  EXPECT_FALSE(device.contains("connectionType"));

  ASSERT_TRUE(locked().paired_devices.contains(token));
  EXPECT_EQ(locked().snapshot.devices.size(), 2u);
  EXPECT_NE(korvanet::testing::read_text(dir / security::kPairedDevicesFile).find(token), std::string::npos);
  EXPECT_TRUE(locked().pending_pairing.has_value());  // the window stays open

  const auto sent = drain(receiver);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("type"), "state.patch");
  EXPECT_EQ(sent[0].at("state").at("devices").size(), 2u);
  EXPECT_EQ(sent[1], nlohmann::json({{"desktopOnly", true}, {"device", device}, {"type", "pairing.success"}}));
}

TEST_F(PairingConfirmTest, RepeatedRequestGetsTheSameBytesAndPairsOnce) {
  const auto window = open_window();
  auto request = with_pin(window.pin);
  request.session_id = window.id;
  request.request_id = "req-0123456789abcdef";
  request.name = "Léa";
  request.platform = "android";

  const HttpReply first = confirm_pairing(app, "10.0.0.9", request, t0);
  ASSERT_EQ(first.status, 200u);
  auto receiver = app.device_broadcast.subscribe();
  EXPECT_EQ(confirm_pairing(app, "10.0.0.9", request, t0 + seconds(5)).body, first.body);
  EXPECT_EQ(locked().paired_devices.size(), 2u);
  EXPECT_TRUE(drain(receiver).empty());  // a replay broadcasts nothing

  locked().pending_pairing.reset();  // closed window: the replay still answers
  EXPECT_EQ(confirm_pairing(app, "10.0.0.9", request, t0 + seconds(599)).body, first.body);

  struct Case {
    const char* what;
    std::string ip;
    bool with_session;
    SteadyClock::time_point at;
  };
  const Case not_replayed[] = {
      {"another address", "10.0.0.10", true, t0 + seconds(10)},
      {"no session id", "10.0.0.9", false, t0 + seconds(10)},
      {"expired", "10.0.0.9", true, t0 + seconds(600)},
  };
  for (const auto& c : not_replayed) {
    auto variant = request;
    if (!c.with_session) variant.session_id.reset();
    EXPECT_EQ(confirm_pairing(app, c.ip, variant, c.at).status, 423u) << c.what;
  }
}

TEST_F(PairingConfirmTest, ReplayOfARevokedTokenPairsAnew) {
  const auto window = open_window();
  auto request = with_pin(window.pin);
  request.session_id = window.id;
  request.request_id = "req-0123456789abcdef";
  const auto first = nlohmann::json::parse(confirm_pairing(app, "10.0.0.9", request, t0).body);
  locked().paired_devices.erase(first.at("token").get<std::string>());
  const auto second = nlohmann::json::parse(confirm_pairing(app, "10.0.0.9", request, t0 + seconds(1)).body);
  EXPECT_NE(second.at("token"), first.at("token"));
}

TEST_F(PairingConfirmTest, OrderOfRefusals) {
  auto bad_id = with_pin("123456");
  bad_id.request_id = "short";
  EXPECT_EQ(confirm_pairing(app, "a", bad_id, t0).body, R"({"error":"invalid_request_id"})");
  EXPECT_EQ(confirm_pairing(app, "a", with_pin("123456"), t0).body, R"({"error":"pairing_closed"})");

  const auto window = open_window();
  for (int i = 0; i < 5; ++i) {
    const HttpReply reply = confirm_pairing(app, "a", with_pin(wrong_pin(window)), t0);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, R"({"error":"invalid_or_expired_pin"})");
  }
  locked().pending_pairing.reset();
  // Blocked before the closed window is looked at, and even for the right PIN.
  EXPECT_EQ(confirm_pairing(app, "a", with_pin(window.pin), t0 + std::chrono::milliseconds(1)).body,
            R"({"error":"too_many_attempts","retryAfterSeconds":300})");
  EXPECT_EQ(confirm_pairing(app, "a", bad_id, t0).status, 400u);  // a bad request id comes first
  EXPECT_EQ(confirm_pairing(app, "b", with_pin(window.pin), t0).status, 423u);
}

TEST_F(PairingConfirmTest, BlockEndsAfterThreeHundredSecondsAndSuccessClearsFailures) {
  auto window = open_window();
  for (int i = 0; i < 5; ++i) confirm_pairing(app, "a", with_pin(wrong_pin(window)), t0);
  EXPECT_EQ(confirm_pairing(app, "a", with_pin(window.pin), t0 + seconds(299)).status, 429u);
  EXPECT_EQ(confirm_pairing(app, "a", with_pin(window.pin), t0 + seconds(300)).status, 200u);

  for (int i = 0; i < 4; ++i) confirm_pairing(app, "b", with_pin(wrong_pin(window)), t0);
  EXPECT_TRUE(locked().pairing_attempts.contains("b"));
  EXPECT_EQ(confirm_pairing(app, "b", with_pin(window.pin), t0).status, 200u);
  EXPECT_FALSE(locked().pairing_attempts.contains("b"));
}

TEST_F(PairingConfirmTest, WrongSessionIdCountsAsAWrongPin) {
  const auto old_window = open_window();
  const auto window = open_window();
  auto request = with_pin(window.pin);
  request.session_id = old_window.id;
  EXPECT_EQ(confirm_pairing(app, "a", request, t0).status, 401u);
  EXPECT_EQ(locked().pairing_attempts.at("a").failures, 1);
}

TEST_F(PairingConfirmTest, TwentyWrongPinsFromAllAddressesEndTheWindow) {
  bool told = false;
  ASSERT_TRUE(
      app.subsystems->provide(std::make_shared<PairingWindowNotice>(PairingWindowNotice{[&told] { told = true; }})));
  const auto window = open_window();
  const auto peer = [](int i) { return "10.0.0." + std::to_string(i); };
  // Four from each address stays below every per-address block.
  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(confirm_pairing(app, peer(i / 4), with_pin(wrong_pin(window)), t0).status, 401u) << i;
  }
  EXPECT_TRUE(locked().pending_pairing.has_value());
  EXPECT_FALSE(told);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(confirm_pairing(app, peer(9), with_pin(wrong_pin(window)), t0).status, 401u);  // the 20th
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sablecrest] pairing window closed after 20 wrong PINs"), std::string::npos) << err;
  EXPECT_TRUE(told);
  EXPECT_FALSE(locked().pending_pairing.has_value());
  EXPECT_EQ(confirm_pairing(app, peer(10), with_pin(window.pin), t0).body, R"({"error":"pairing_closed"})");
  EXPECT_EQ(locked().pairing_attempts.at(peer(0)).failures, 4);  // the per-address counts stay

  // A new window takes its own twenty, and the right PIN pairs from an address that had not failed.
  told = false;
  const auto next = open_window();
  for (int i = 0; i < 19; ++i) confirm_pairing(app, peer(20 + i / 4), with_pin(wrong_pin(next)), t0);
  EXPECT_EQ(confirm_pairing(app, peer(30), with_pin(next.pin), t0).status, 200u);
  EXPECT_FALSE(told);
}

TEST_F(PairingConfirmTest, AtMostFiveComputers) {
  const auto window = open_window();
  auto computer = with_pin(window.pin);
  computer.platform = "computer";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(confirm_pairing(app, "a", computer, t0).status, 200u);
  EXPECT_EQ(confirm_pairing(app, "a", computer, t0).body, R"({"error":"computer_limit_reached"})");
  EXPECT_FALSE(locked().pairing_attempts.contains("a"));  // not a failed attempt
  EXPECT_EQ(confirm_pairing(app, "a", with_pin(window.pin), t0).status, 200u);
}

TEST_F(PairingConfirmTest, APairingThatCannotBeStoredIsRefusedAndForgotten) {
  struct Case {
    const char* what;
    bool full_disk;  // else no configuration directory at all
    const char* logged;
  };
  const Case cases[] = {
      {"full disk", true, "[sablecrest] unable to persist paired devices: No space left on device"},
      {"no directory", false, "[sablecrest] unable to persist paired devices: invalid paired-device path"},
  };
  for (const auto& c : cases) {
    const auto kept_store = app.paired_devices_store;
    if (c.full_disk) {
      app.paired_devices_store = std::make_shared<StoreWriter>(
          "paired device store", [](const std::string&) -> Status { return fail("No space left on device"); });
    }
    std::optional<korvanet::testing::ScopedEnv> no_dir;
    if (!c.full_disk) no_dir.emplace("KORVANET_CONFIG_DIR", std::string());
    korvanet::testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
    const auto window = open_window();
    auto request = with_pin(window.pin);
    request.session_id = window.id;
    request.request_id = std::string("request-0123456789");
    auto receiver = app.device_broadcast.subscribe();

    ::testing::internal::CaptureStderr();
    const HttpReply reply = confirm_pairing(app, "a", request, t0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 500u) << c.what;
    EXPECT_EQ(reply.body, R"({"error":"pairing_not_saved"})") << c.what;
    EXPECT_EQ(reply.body.find("token"), std::string::npos) << c.what;
    EXPECT_NE(err.find(c.logged), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(locked().paired_devices.size(), 1u) << c.what;  // the desktop UI's entry alone
    EXPECT_EQ(locked().snapshot.devices.size(), 1u) << c.what;
    EXPECT_TRUE(locked().pairing_replay_cache.empty()) << c.what;
    EXPECT_TRUE(drain(receiver).empty()) << c.what;

    // Once the file can be written again the same request pairs, and the device survives a restart.
    app.paired_devices_store = kept_store;
    no_dir.reset();
    const HttpReply retried = confirm_pairing(app, "a", request, t0);
    ASSERT_EQ(retried.status, 200u) << c.what << ": " << retried.body;
    const std::string token = nlohmann::json::parse(retried.body).at("token");
    EXPECT_TRUE(load_companion_config("other-ui-token", dir.path()).paired_devices.contains(token)) << c.what;
    locked().paired_devices.erase(token);
    locked().pairing_replay_cache.clear();
  }
}

TEST_F(PairingConfirmTest, PairedDeviceSurvivesARestart) {
  const auto window = open_window();
  const auto body = nlohmann::json::parse(confirm_pairing(app, "a", with_pin(window.pin), t0).body);
  const ServerState reloaded = load_companion_config("other-ui-token", dir.path());
  ASSERT_TRUE(reloaded.paired_devices.contains(body.at("token")));
  EXPECT_EQ(reloaded.paired_devices.at(body.at("token")).id, body.at("device").at("id"));
  EXPECT_EQ(reloaded.snapshot.devices.size(), 2u);
}

struct BodyCase {
  const char* what;
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;
  std::string text_start;
};

TEST_F(PairingConfirmTest, RouteRejectsBodiesLikeTheFramework) {
  const auto window = open_window();
  const std::string good = R"({"pin": ")" + window.pin + R"(", "extra": 1})";
  const BodyCase cases[] = {
      {"no content type", std::nullopt, good, 415, "Expected request with `Content-Type: application/json`"},
      {"text", "text/plain", good, 415, "Expected request with `Content-Type: application/json`"},
      {"json look-alike", "application/jsonx", good, 415, "Expected request"},
      {"too large", "application/json", std::string(2 * 1024 * 1024 + 1, ' '), 413, ""},
      {"not json", "application/json", "{pin", 400, "Failed to parse the request body as JSON"},
      {"trailing", "application/json", good + "x", 400, "Failed to parse the request body as JSON"},
      {"no pin", "application/json", R"({"name": "x"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"pin number", "application/json", R"({"pin": 1})", 422, "Failed to deserialize the JSON body"},
      {"pin twice", "application/json", R"({"pin": "1", "pin": "2"})", 422, "Failed to deserialize the JSON body"},
      {"desktop platform", "application/json", R"({"pin": ")" + window.pin + R"(", "platform": "desktop"})", 422,
       "Failed to deserialize the JSON body"},
      {"name too long", "application/json",
       R"({"pin": ")" + window.pin + R"(", "name": ")" + std::string(257, 'n') + "\"}", 422,
       "Failed to deserialize the JSON body into the target type: name longer than 256 bytes"},
      {"platform too long", "application/json",
       R"({"pin": ")" + window.pin + R"(", "platform": ")" + std::string(65, 'p') + "\"}", 422,
       "Failed to deserialize the JSON body into the target type: platform longer than 64 bytes"},
      {"longest name", "application/json",
       R"({"pin": ")" + window.pin + R"(", "name": ")" + std::string(256, 'n') + "\"}", 200, ""},
      {"suffix type", "application/vnd.korvanet+json; charset=utf-8", good, 200, ""},
      {"upper case", "Application/JSON", good, 200, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("content-type", *c.content_type);
    const HttpReply reply = confirm_pairing_route(app, testing::route_input("POST", headers, c.body, "10.1.1.1"));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status != 200) {
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.what;
      EXPECT_TRUE(reply.body.starts_with(c.text_start)) << c.what << ": " << reply.body;
    }
  }
  EXPECT_FALSE(locked().pairing_attempts.contains("10.1.1.1"));  // no rejection counts as an attempt
}

TEST_F(PairingConfirmTest, PairInfoDescribesTheOpenWindow) {
  EXPECT_EQ(pair_info_route(app, testing::route_input("GET")).body, R"({"error":"pairing_closed"})");
  EXPECT_EQ(pair_info_route(app, testing::route_input("GET")).status, 423u);

  const auto window = open_window();
  const HttpReply reply = pair_info_route(app, testing::route_input("GET", {{"host", "192.168.1.20:5000"}}));
  ASSERT_EQ(reply.status, 200u);
  const auto body = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "desktopId", "desktopName", "pairUrl", "expiresAt", "secureUrl",
                                            "secureWsUrl", "certificateSha256", "transportProtocolVersion",
                                            "computerControlVersion", "connectionAddresses"}));
  EXPECT_EQ(body.at("id"), window.id);
  EXPECT_EQ(body.at("pairUrl"), "http://192.168.1.20:5000/pair");
  EXPECT_EQ(body.at("secureUrl"), "https://192.168.1.20:5003");
  EXPECT_EQ(body.at("secureWsUrl"), "wss://192.168.1.20:5003/ws");
  EXPECT_EQ(body.at("certificateSha256"), app.transport_identity.certificate_sha256());
  EXPECT_EQ(body.at("transportProtocolVersion"), 3);
  EXPECT_EQ(body.at("computerControlVersion"), 1);
  EXPECT_EQ(reply.body.find(window.pin), std::string::npos);

  const auto default_host = nlohmann::json::parse(pair_info_route(app, testing::route_input("GET")).body);
  EXPECT_TRUE(default_host.at("pairUrl").get<std::string>().ends_with(":4177/pair"));
  EXPECT_TRUE(default_host.at("secureUrl").get<std::string>().ends_with(":4180"));
}

}  // namespace
}  // namespace korvanet::server
