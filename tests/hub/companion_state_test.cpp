#include "hub/companion_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "storage/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

using korvanet::testing::read_text;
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

TEST(CompanionState, AStartRemovesWritesCutShortAndMakesItsDirectoryOwnerOnly) {
  TempDir dir;
  const auto config = dir / "config";
  std::filesystem::create_directories(config);
  const std::filesystem::path stale[] = {security::temporary_path_for(config / "deck-profiles.json"),
                                         security::temporary_path_for(config / "paired-devices.json")};
  for (const auto& path : stale) write_text(path, "cut short");
  write_text(config / "kept.txt", "kept");
  ASSERT_TRUE(build_companion_state({config}));
  for (const auto& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(read_text(config / "kept.txt"), "kept");

  // A directory the start creates is the owner's alone, whatever the umask.
  const auto fresh = dir / "fresh" / "config";
  const mode_t old_mask = ::umask(0);
  auto state = build_companion_state({fresh});
  ::umask(old_mask);
  ASSERT_TRUE(state) << state.error();
  for (const auto& path : {dir / "fresh", fresh}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
  }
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

TEST(CompanionState, PairingGivesTheDesktopIdTheStateWasBuiltWith) {
  TempDir dir;
  auto state = make_state(dir);
  ASSERT_FALSE(state.app.desktop_id.empty());
  // Rewritten after the start: the window still names the id loaded with the state.
  write_text(dir.path() / "desktop-id", "00000000-0000-4000-8000-000000000000\n");
  auto info = start_pairing(state);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["desktopId"], state.app.desktop_id);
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

// A subsystem's typed part, as the hub sees one.
class CounterPart final : public SnapshotPartOf<CounterPart> {
 public:
  int count = 0;
  void write_to(nlohmann::json& state) const override { state["counter"] = count; }
};

std::vector<std::string> keys_of(const nlohmann::json& value) {
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Snapshot, TheHubsSixKeysAndEveryPartsOwn) {
  StateSnapshot snapshot;
  const auto empty = serialize_state_snapshot(snapshot);
  EXPECT_EQ(keys_of(empty),
            (std::vector<std::string>{"desktopPlatform", "devices", "lyrics", "music", "obs", "system"}));
  EXPECT_TRUE(empty["devices"].is_array());
  EXPECT_TRUE(empty["obs"].is_object());

  EXPECT_EQ(snapshot.parts.find<CounterPart>(), nullptr);
  snapshot.parts.put(CounterPart{}).count = 3;
  EXPECT_EQ(serialize_state_snapshot(snapshot).at("counter"), 3);
  // A copy has its own parts: changing one leaves the other as it was.
  StateSnapshot copy = snapshot;
  copy.parts.find<CounterPart>()->count = 4;
  EXPECT_EQ(snapshot.parts.find<CounterPart>()->count, 3);
  EXPECT_EQ(serialize_state_snapshot(copy).at("counter"), 4);
  // Put again, the part is replaced, not added.
  snapshot.parts.put(CounterPart{});
  EXPECT_EQ(keys_of(serialize_state_snapshot(snapshot)).size(), 7u);
  EXPECT_EQ(serialize_state_snapshot(snapshot).at("counter"), 0);
}

}  // namespace
}  // namespace korvanet::server
