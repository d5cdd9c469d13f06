#include "hub/companion_state.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

using korvanet::testing::TempDir;
using korvanet::testing::write_text;

CompanionState make_state(const TempDir& dir) {
  auto state = build_companion_state({dir.path()});
  if (!state) throw std::runtime_error(state.error());
  return std::move(*state);
}

TEST(CompanionState, AuthTokenIsTwoUuidsAndTheDesktopUiEntry) {
  TempDir dir;
  auto a = make_state(dir);
  auto b = make_state(dir);
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  EXPECT_TRUE(std::regex_match(a.auth_token, form)) << a.auth_token;
  EXPECT_NE(a.auth_token, b.auth_token);

  auto guard = a.app.state->lock();
  ASSERT_TRUE(guard);
  const auto& devices = (*guard)->paired_devices;
  ASSERT_EQ(devices.count(a.auth_token), 1u);
  const auto& ui = devices.at(a.auth_token);
  EXPECT_EQ(ui.id, "desktop-dev");
  EXPECT_EQ(ui.name, "Desktop UI");
  EXPECT_EQ(ui.platform, "desktop");
  EXPECT_EQ((*guard)->snapshot.devices.size(), 1u);
}

TEST(CompanionState, AHalfIdentityStopsTheStartWithTheIdentityMessage) {
  TempDir dir;
  write_text(dir / "transport-identity.der", "cert only");
  auto state = build_companion_state({dir.path()});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(),
            "failed to initialize the Korvanet transport identity: transport identity is incomplete or corrupt; "
            "refusing to rotate it silently");
}

TEST(CompanionState, ClonesShareTheSameObjects) {
  TempDir dir;
  auto state = make_state(dir);
  AppState clone = clone_app_state(state.app);
  ASSERT_TRUE(clone.state->with([](ServerState& s) { s.last_lyrics_request = "song"; }));
  EXPECT_EQ(*state.app.state->with([](ServerState& s) { return s.last_lyrics_request; }), "song");
  auto rx = state.app.device_broadcast.subscribe();
  broadcast_message(clone, {{"type", "state.patch"}, {"state", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(rx.try_recv().value, R"({"state":{"a":2,"b":1},"type":"state.patch"})");
  EXPECT_EQ(desktop_security_code(clone), state.app.transport_identity.certificate_sha256());
}

TEST(CompanionState, PairingStartStatusAndCancel) {
  TempDir dir;
  auto state = make_state(dir);
  EXPECT_TRUE(pairing_status(state)->is_null());
  auto first = start_pairing(state);
  ASSERT_TRUE(first);
  auto second = start_pairing(state);
  EXPECT_NE((*first)["id"], (*second)["id"]);
  EXPECT_EQ((*pairing_status(state))["id"], (*second)["id"]);
  ASSERT_TRUE(cancel_pending_pairing(state.app));
  EXPECT_TRUE(pairing_status(state)->is_null());
  ASSERT_TRUE(cancel_pending_pairing(state.app));  // nothing open: fine
}

TEST(BinaryRoutes, OneRouteManyReceiversOnlyLaterPackets) {
  TempDir dir;
  auto state = make_state(dir);
  auto packet = [](std::uint8_t b) { return std::make_shared<const std::vector<std::uint8_t>>(1, b); };
  publish_binary_route(state.app, "device", packet(0));  // no route yet: dropped
  auto a = subscribe_binary_route(state.app, "device");
  publish_binary_route(state.app, "device", packet(1));
  auto b = subscribe_binary_route(state.app, "device");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(state.app.binary_routes->with([](BinaryRoutes& r) { return r.size(); }).value(), 1u);
  for (std::uint8_t i = 2; i < 2 + 65; ++i) publish_binary_route(state.app, "device", packet(i));

  auto lag = a->try_recv();
  ASSERT_EQ(lag.kind, Received<SharedBytes>::Kind::lagged);
  EXPECT_EQ(lag.missed, 2u);  // packets 1 and 2 fell out of the 64
  EXPECT_EQ((*a->try_recv().value)[0], 3);
  auto first_b = b->try_recv();
  ASSERT_EQ(first_b.kind, Received<SharedBytes>::Kind::lagged);
  EXPECT_EQ(first_b.missed, 1u);  // packet 1 was before it subscribed
  EXPECT_EQ((*b->try_recv().value)[0], 3);
}

TEST(Snapshot, AlwaysAllEightKeys) {
  StateSnapshot empty;
  const auto value = serialize_state_snapshot(empty);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"activeProfileId", "desktopPlatform", "devices", "lyrics", "music", "obs",
                                            "profiles", "system"}));
  EXPECT_TRUE(value["devices"].is_array());
  EXPECT_TRUE(value["obs"].is_object());
}

}  // namespace
}  // namespace korvanet::server
