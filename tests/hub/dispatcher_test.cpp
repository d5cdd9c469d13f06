#include "hub/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/nested_json.hpp"
#include "support/temp_dir.hpp"

namespace korvanet::server {
namespace {

using korvanet::testing::TempDir;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_companion_state({dir_.path()});
    ASSERT_TRUE(built) << built.error();
    state_.emplace(std::move(*built));
    ASSERT_TRUE(state_->app.state->with(
        [](ServerState& s) { s.paired_devices["phone"] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}}; }));
    rx_.emplace(state_->app.device_broadcast.subscribe());
  }

  // Dispatches one text and returns every broadcast text it caused.
  std::vector<std::string> dispatch(const std::string& token, const std::string& text, bool cable = false) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, handle_device_message({state_->app, token, text, cable}), boost::asio::detached);
    io.run();
    std::vector<std::string> out;
    for (auto r = rx_->try_recv(); r.has_value(); r = rx_->try_recv()) out.push_back(r.value);
    return out;
  }

  TempDir dir_;
  std::optional<CompanionState> state_;
  std::optional<BroadcastReceiver<std::string>> rx_;
};

const std::string kBad =
    R"({"code":"bad_message","message":"Message must be JSON","targetToken":"phone","type":"error"})";
const std::string kUnknown =
    R"({"code":"unknown_message","message":"Unsupported message type","targetToken":"phone","type":"error"})";

TEST_F(DispatcherTest, FrameErrorsGoBackToTheSender) {
  using korvanet::testing::nested_json;
  std::string many = R"({"type":"device.heartbeat","at":[0)";
  for (std::size_t i = 4; i < strict_json::kMaxDeviceMessageValues; ++i) many += ",0";  // the root, 2 ":" and 1 ","
  struct Case {
    std::string text;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"", {kBad}},
      {R"({"type":"button.invoke","buttonId")", {kBad}},
      {"[]", {kUnknown}},
      {R"("button.invoke")", {kUnknown}},
      {R"({"buttonId":"x"})", {kUnknown}},
      {R"({"type":5})", {kUnknown}},
      {R"({"type":"Button.invoke"})", {kUnknown}},
      {R"({"type":"button.invoke "})", {kUnknown}},
      {R"({"type":"button.invo"})", {kUnknown}},
      {R"({"type":"abcdefghijklmnopq"})", {kUnknown}},
      {R"({"type":"device.heartbeat"})", {}},
      {R"({"type":"touch.input","x":1})", {}},
      // Beyond the bounds every legitimate message keeps, a message is not read at all.
      {R"({"type":"device.heartbeat","at":)" + nested_json(127, false) + "}", {}},
      {R"({"type":"device.heartbeat","at":)" + nested_json(128, false) + "}", {kBad}},
      {R"({"type":"device.heartbeat","at":)" + std::string(100000, '[') + std::string(100000, ']') + "}", {kBad}},
      {many + "]}", {}},
      {many + ",0]}", {kBad}},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch("phone", c.text), c.replies) << c.text.substr(0, 80);
}

TEST_F(DispatcherTest, AnUnpairedSenderIsDroppedSilently) {
  EXPECT_TRUE(dispatch("revoked", "not json").empty());
  EXPECT_TRUE(dispatch("revoked", R"({"type":"nope"})").empty());
}

TEST_F(DispatcherTest, RoutesByTypeWithTheCableFlagRules) {
  std::vector<std::string> seen;
  auto dispatcher = std::make_shared<Dispatcher>();
  state_->app.dispatcher = dispatcher;
  for (auto type : {"touch.input", "display.usb.request", "button.invoke"}) {
    dispatcher->install(type, [&seen](HandlerContext ctx) -> boost::asio::awaitable<void> {
      seen.push_back(ctx.message["type"].get<std::string>() + (ctx.from_cable ? "/cable" : "/lan") + "/" + ctx.token);
      co_return;
    });
  }
  EXPECT_TRUE(dispatch("phone", R"({"type":"touch.input"})", false).empty());
  EXPECT_TRUE(dispatch("phone", R"({"type":"touch.input"})", true).empty());
  EXPECT_EQ(dispatch("phone", R"({"type":"display.usb.request"})", true), std::vector<std::string>{kUnknown});
  EXPECT_TRUE(dispatch("phone", R"({"type":"display.usb.request"})", false).empty());
  EXPECT_TRUE(dispatch("phone", R"({"type":"button.invoke","buttonId":"mute"})").empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"touch.input/cable/phone", "display.usb.request/lan/phone",
                                            "button.invoke/lan/phone"}));
}

TEST(DispatcherTable, ThirtyOneDistinctNames) {
  for (std::size_t i = 0; i < kDeviceMessageTypes.size(); ++i) {
    EXPECT_EQ(device_message_type_index(kDeviceMessageTypes[i]), i);
  }
  EXPECT_FALSE(device_message_type_index("computer.control"));
}

}  // namespace
}  // namespace korvanet::server
