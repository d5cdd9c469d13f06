#include "hub/delivery.hpp"

#include <gtest/gtest.h>

#include "hub/trackpad_activity.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

using korvanet::testing::TempDir;

// Holds back "clipboard.update" while its flag is off, as a consent does.
class ConsentHook final : public SessionHook {
 public:
  Result<bool> allows(const AppState&, const Envelope& envelope) const override {
    return !envelope.clipboard_update || *consent;
  }
  std::shared_ptr<bool> consent = std::make_shared<bool>(false);
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_companion_state({dir_.path()});
    ASSERT_TRUE(built) << built.error();
    state_.emplace(std::move(*built));
    auto extensions = std::make_shared<HubExtensions>();
    extensions->add(hook_);
    app().extensions = extensions;
    ASSERT_TRUE(app().state->with([](ServerState& s) {
      s.paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
      s.paired_devices["tablet"] = security::Device{"t", "Tablet", "android", "t", {}, {}, {}};
    }));
  }
  AppState& app() { return state_->app; }
  const std::string& ui() { return state_->auth_token; }
  bool deliver(const std::string& token, std::string_view text) {
    auto r = should_deliver_to_device(app(), token, text);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(false);
  }
  void set_consent(bool on) { *hook_->consent = on; }
  void make_trackpad_client(const std::string& token) {
    ASSERT_TRUE(app().trackpad_clients->with([&](std::set<std::string>& c) { c.insert(token); }));
  }

  TempDir dir_;
  std::optional<CompanionState> state_;
  std::shared_ptr<ConsentHook> hook_ = std::make_shared<ConsentHook>();
};

TEST_F(DeliveryTest, AddressingRules) {
  set_consent(false);
  struct Case {
    const char* text;
    bool phone, tablet, ui, stranger;
  };
  const Case cases[] = {
      {R"({"type":"state.patch","state":{"devices":[]}})", true, true, true, false},
      {R"({"type":"clipboard.update","text":"x"})", false, false, false, false},
      {R"({"type":"clipboard.update","desktopOnly":true})", false, false, false, false},
      {R"({"type":"x","desktopOnly":true,"targetToken":"phone"})", false, false, true, false},
      {R"({"type":"x","desktopOnly":false})", true, true, true, false},
      {R"({"type":"x","targetToken":"phone"})", true, false, false, false},
      {R"({"type":"x","targetToken":5})", true, true, true, false},
      {"not json at all", true, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliver("phone", c.text), c.phone) << c.text;
    EXPECT_EQ(deliver("tablet", c.text), c.tablet) << c.text;
    EXPECT_EQ(deliver(ui(), c.text), c.ui) << c.text;
    EXPECT_EQ(deliver("revoked-or-unknown", c.text), c.stranger) << c.text;
  }
  set_consent(true);
  EXPECT_TRUE(deliver("phone", R"({"type":"clipboard.update","targetToken":"phone"})"));
  EXPECT_FALSE(deliver("tablet", R"({"type":"clipboard.update","targetToken":"phone"})"));
}

TEST_F(DeliveryTest, TrackpadClientsSkipLivePatches) {
  make_trackpad_client("phone");
  struct Case {
    const char* text;
    bool while_active, while_idle;
  };
  const Case cases[] = {
      {R"({"type":"state.patch","state":{"music":{}}})", false, true},
      {R"({"type":"state.patch","state":{"music":{},"lyrics":{}}})", false, true},
      {R"({"type":"state.patch","state":{"music":{},"devices":[]}})", true, true},
      {R"({"type":"state.patch","state":{"system":{}}})", false, false},
      {R"({"type":"state.patch","state":{}})", false, false},
      {R"({"type":"state.patch"})", false, false},
      {R"({"type":"state.patch","state":[1]})", false, false},
      {R"({"type":"display.status","active":true})", true, true},
      {"plain text", true, true},
  };
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    ASSERT_TRUE(server::mark_trackpad_activity(app(), now - std::chrono::seconds(2)));
    EXPECT_EQ(deliver("phone", c.text), c.while_active) << c.text;
    EXPECT_TRUE(deliver("tablet", c.text)) << c.text;  // not a trackpad client
    ASSERT_TRUE(server::mark_trackpad_activity(app(), now - std::chrono::seconds(4)));
    EXPECT_EQ(deliver("phone", c.text), c.while_idle) << c.text;
  }
}

TEST_F(DeliveryTest, SnapshotMessageHasStateBeforeType) {
  auto text = state_snapshot_message(app());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"state":{"desktopPlatform":)")) << *text;
  EXPECT_TRUE(text->ends_with(R"(,"type":"state.snapshot"})")) << *text;
}

TEST(LiveParts, OnlyMusicLyricsAndSystem) {
  EXPECT_TRUE(has_only_live_parts({{"music", 1}, {"lyrics", 2}, {"system", 3}}));
  EXPECT_FALSE(has_only_live_parts({{"music", 1}, {"obs", 2}}));
  EXPECT_FALSE(has_only_live_parts(nlohmann::json::object()));
  EXPECT_FALSE(has_only_live_parts(nlohmann::json::array()));
}

}  // namespace
}  // namespace korvanet::server
