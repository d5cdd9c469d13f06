#include "server/device_status.hpp"

#include <gtest/gtest.h>

#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

class DeviceStatusTest : public testing::ServerFixture {
 protected:
  const std::string token = std::string(64, 'c');
  void SetUp() override {
    locked().paired_devices[token] =
        security::Device{"dev-1", "Phone", "android", "p", "2000-01-01T00:00:00.000Z", false, std::nullopt};
  }
  HttpReply call(std::optional<std::string> with_token, std::string host = "") {
    auto input = testing::route_input("GET");
    if (!host.empty()) input.request.headers.emplace_back("host", host);
    input.token = std::move(with_token);
    return device_status_route(app, input);
  }
};

TEST_F(DeviceStatusTest, UnknownOrMissingTokensGetABare401) {
  for (const auto& t :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional(std::string(64, 'd'))}) {
    const HttpReply reply = call(t);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.content_type, "");
  }
}

TEST_F(DeviceStatusTest, AnswersTheOwnRecordAndCountsAsSeen) {
  auto receiver = app.device_broadcast.subscribe();
  const HttpReply reply = call(token, "192.168.1.4:4177");
  ASSERT_EQ(reply.status, 200u);
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body.at("ok"), true);
  EXPECT_EQ(body.at("ws"), "ws://192.168.1.4:4177/ws");
  EXPECT_EQ(body.at("trackpadUdp"), "192.168.1.4:4178");
  EXPECT_TRUE(body.at("endpoints").is_array());
  EXPECT_EQ(body.at("device").at("id"), "dev-1");
  const std::string seen = body.at("device").at("lastSeenAt");
  EXPECT_NE(seen, "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(locked().paired_devices.at(token).last_seen_at, seen);
  EXPECT_TRUE(drain(receiver).empty());  // no patch for a status call

  const auto no_port = nlohmann::json::parse(call(token, "studio.local").body);
  EXPECT_EQ(no_port.at("ws"), "ws://studio.local:4177/ws");
  EXPECT_EQ(no_port.at("trackpadUdp"), "studio.local:4178");
}

}  // namespace
}  // namespace korvanet::server
