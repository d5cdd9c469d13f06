// POST "/computer/revoke-self": who may call it, and what a linked computer loses.
#include "pairing/revoke_self.hpp"

#include <gtest/gtest.h>

#include "controller/controller_support.hpp"
#include "hub/paired_device_registry.hpp"
#include "input/device_release.hpp"
#include "input/gamepad.hpp"
#include "security/fast_lane_sender.hpp"
#include "security/paired_devices.hpp"
#include "support/input_handles.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

HttpRequest post(std::optional<std::string> authorization, std::string target = "/computer/revoke-self") {
  HttpRequest r;
  r.method = "POST";
  r.target = target;
  r.path = "/computer/revoke-self";
  if (auto q = target.find('?'); q != std::string::npos) r.query = target.substr(q + 1);
  if (authorization) r.headers.emplace_back("authorization", *authorization);
  return r;
}

class RevokeSelfTest : public ::testing::Test {
 protected:
  // The input services' releases, in the composition root's order.
  void SetUp() override {
    auto extensions = std::make_shared<HubExtensions>();
    extensions->add(input::gamepad_release()).add(input::remote_keyboard_release()).add(input::trackpad_mode_release());
    companion_.app().extensions = extensions;
  }

  bool paired(const std::string& token) {
    return companion_.app().state->lock().value()->paired_devices.contains(token);
  }

  testing::TempDir config_;
  testing::ScopedEnv config_env_{"KORVANET_CONFIG_DIR", config_.path().string()};
  testing::TestCompanion companion_{{{"link", "computer"}, {"phone", "ios"}, {"Link", "computer"}}};
};

TEST_F(RevokeSelfTest, OnlyALinkedComputerMayForgetItself) {
  struct Case {
    std::optional<std::string> authorization;
    std::string target;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/computer/revoke-self", 401},      {std::nullopt, "/computer/revoke-self?token=link", 401},
      {"bearer link", "/computer/revoke-self", 401},     {"Bearer  link", "/computer/revoke-self", 403},
      {"Bearer link\x01", "/computer/revoke-self", 401}, {"Bearer ", "/computer/revoke-self", 403},
      {"Bearer phone", "/computer/revoke-self", 403},    {"Bearer LINK", "/computer/revoke-self", 403},
      {"Bearer nobody", "/computer/revoke-self", 403},
  };
  for (const auto& c : cases) {
    const auto reply = revoke_self_route(companion_.app(), post(c.authorization, c.target));
    EXPECT_EQ(reply.status, c.status) << c.authorization.value_or("(none)") << " " << c.target;
    EXPECT_TRUE(reply.body.empty());
  }
  EXPECT_TRUE(paired("link"));
  EXPECT_TRUE(paired("phone"));
  EXPECT_FALSE(std::filesystem::exists(config_ / "paired-devices.json"));
}

TEST_F(RevokeSelfTest, TheComputerLosesItsPairingAndEverythingItHolds) {
  auto& app = companion_.app();
  auto bus = std::make_shared<testing::FakeBus>();
  const auto gamepad = input::start_gamepad_worker(bus).value();
  korvanet::testing::input_handles_of(app).gamepad = gamepad->handle();
  ASSERT_TRUE(input::activate_gamepad(korvanet::testing::input_handles_of(app).gamepad, "link"));
  ASSERT_TRUE(app.trackpad_clients->with([](auto& clients) { clients.insert("link"); }));
  ASSERT_TRUE(app.fast_lanes->with([](security::FastLaneTable& t) {
    t.insert(fast_lane_sender::server_session(fast_lane_sender::fixed_sender_session(1), "link", "c1",
                                              security::FastLaneClock::now() + std::chrono::hours(1)));
    t.insert(fast_lane_sender::server_session(fast_lane_sender::fixed_sender_session(50), "phone", "c2",
                                              security::FastLaneClock::now() + std::chrono::hours(1)));
  }));
  ASSERT_TRUE(app.state->with([](ServerState& s) { s.connection_counts["link"] = {1, 0}; }));
  auto revoked = app.revocation_broadcast.subscribe();
  auto devices = app.device_broadcast.subscribe();

  EXPECT_EQ(revoke_self_route(app, post("Bearer link")).status, 204u);
  EXPECT_FALSE(paired("link"));
  EXPECT_TRUE(paired("Link"));
  EXPECT_FALSE(app.state->lock().value()->connection_counts.contains("link"));
  EXPECT_EQ(revoked.try_recv().value, "link");
  // Leaving trackpad mode sends the computer a snapshot of its own first (no longer delivered to it).
  const auto snapshot = nlohmann::json::parse(devices.try_recv().value);
  EXPECT_EQ(snapshot["type"], "state.snapshot");
  EXPECT_EQ(snapshot["targetToken"], "link");
  const auto patch = nlohmann::json::parse(devices.try_recv().value);
  EXPECT_EQ(patch["type"], "state.patch");
  ASSERT_EQ(patch["state"]["devices"].size(), 3u);  // the desktop UI, the phone and the other computer
  EXPECT_FALSE(app.trackpad_clients->lock().value()->contains("link"));
  EXPECT_EQ(app.fast_lanes->lock().value()->size(), 1u);
  // The controller was given up: another device can take it at once.
  EXPECT_TRUE(input::activate_gamepad(korvanet::testing::input_handles_of(app).gamepad, "phone"));

  const auto stored = security::parse_paired_devices(testing::read_text(config_ / "paired-devices.json"));
  ASSERT_TRUE(stored);
  for (const auto& entry : *stored) EXPECT_NE(entry.token, "link");
  EXPECT_EQ(revoke_self_route(app, post("Bearer link")).status, 403u);
}

TEST_F(RevokeSelfTest, AFileThatCannotBeWrittenStillRevokes) {
  testing::write_text(config_ / "blocker", "");
  testing::ScopedEnv unwritable("KORVANET_CONFIG_DIR", (config_ / "blocker" / "dir").string());
  ::testing::internal::CaptureStderr();
  const auto reply = revoke_self_route(companion_.app(), post("Bearer link"));
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 204u);
  EXPECT_TRUE(log.starts_with("[sablecrest] unable to persist paired devices: ")) << log;
  EXPECT_FALSE(paired("link"));
}

TEST_F(RevokeSelfTest, RevokingADeviceFromTheDesktopAlsoReleasesWhatItHolds) {
  auto& app = companion_.app();
  const auto gamepad = input::start_gamepad_worker(std::make_shared<testing::FakeBus>()).value();
  korvanet::testing::input_handles_of(app).gamepad = gamepad->handle();
  ASSERT_TRUE(input::activate_gamepad(korvanet::testing::input_handles_of(app).gamepad, "phone"));
  ASSERT_TRUE(app.fast_lanes->with([](security::FastLaneTable& t) {
    t.insert(fast_lane_sender::server_session(fast_lane_sender::fixed_sender_session(1), "phone", "c1",
                                              security::FastLaneClock::now() + std::chrono::hours(1)));
  }));
  ASSERT_EQ(revoke_paired_device(app, "device-2").value(), true);
  EXPECT_FALSE(paired("phone"));
  EXPECT_EQ(app.fast_lanes->lock().value()->size(), 0u);
  EXPECT_TRUE(input::activate_gamepad(korvanet::testing::input_handles_of(app).gamepad, "link"));
}

}  // namespace
}  // namespace korvanet::server
