#include "server/websocket_route.hpp"

#include <gtest/gtest.h>

#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

const std::string kPhone = "phone-token";
const std::string kComputer = "computer-token";

HttpRequest upgrade_request(std::string query, std::vector<std::pair<std::string, std::string>> extra = {}) {
  HttpRequest r;
  r.method = "GET";
  r.path = "/ws";
  r.query = std::move(query);
  r.headers = {{"host", "127.0.0.1:4177"},
               {"connection", "keep-alive, Upgrade"},
               {"upgrade", "websocket"},
               {"sec-websocket-version", "13"},
               {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

class WebSocketUpgradeTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    locked().paired_devices[kPhone] = security::Device{"p", "Phone", "ios", "t", {}, {}, {}};
    locked().paired_devices[kComputer] = security::Device{"c", "Other", "computer", "t", {}, {}, {}};
    add_websocket_route(main_, app, Listener::main);
    add_websocket_route(secure_, app, Listener::secure);
  }
  // The answer of each listener's table; 101 for an accepted upgrade.
  HttpReply on_main(HttpRequest r) { return main_.handle(std::move(r)); }
  HttpReply on_secure(HttpRequest r) { return secure_.handle(std::move(r)); }

  RouteTable main_;
  RouteTable secure_;
};

TEST_F(WebSocketUpgradeTest, TokenChoiceAndChecks) {
  struct Case {
    const char* what;
    HttpRequest request;
    unsigned main, secure;
    const char* main_line;  // what the main listener logs
  };
  const Case cases[] = {
      {"query token", upgrade_request("token=" + kPhone), 101, 101, "[sablecrest] websocket accepted\n"},
      {"bearer token", upgrade_request("", {{"authorization", "Bearer " + kPhone}}), 101, 101,
       "[sablecrest] websocket accepted\n"},
      {"query wins over a good header", upgrade_request("token=nope", {{"authorization", "Bearer " + kPhone}}), 401,
       401, "[sablecrest] websocket rejected: invalid token\n"},
      {"empty query token", upgrade_request("token="), 401, 401, "[sablecrest] websocket rejected: invalid token\n"},
      {"Bearer alone", upgrade_request("", {{"authorization", "Bearer "}}), 401, 401,
       "[sablecrest] websocket rejected: invalid token\n"},
      {"two spaces", upgrade_request("", {{"authorization", "Bearer  " + kPhone}}), 401, 401,
       "[sablecrest] websocket rejected: invalid token\n"},
      {"scheme in other case", upgrade_request("", {{"authorization", "bearer " + kPhone}}), 401, 401,
       "[sablecrest] websocket rejected: missing token\n"},
      {"byte above 0x7E", upgrade_request("", {{"authorization", "Bearer \xC3\xA9"}}), 401, 401,
       "[sablecrest] websocket rejected: missing token\n"},
      {"no token", upgrade_request(""), 401, 401, "[sablecrest] websocket rejected: missing token\n"},
      {"linked computer", upgrade_request("token=" + kComputer), 403, 101, ""},
      {"repeated token", upgrade_request("token=a&token=b"), 400, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(on_main(c.request).status, c.main);
    const std::string main_log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(main_log, c.main_line);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(on_secure(c.request).status, c.secure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // The refused computer's visit is still stamped.
  EXPECT_TRUE(locked().paired_devices.at(kComputer).last_seen_at.has_value());
}

TEST_F(WebSocketUpgradeTest, RequestsThatAreNoUsableUpgrade) {
  struct Case {
    const char* what;
    std::function<void(HttpRequest&)> change;
    unsigned status;
  };
  const auto drop = [](const char* name) {
    return [name](HttpRequest& r) { std::erase_if(r.headers, [&](const auto& h) { return h.first == name; }); };
  };
  const auto set = [](const char* name, const char* value) {
    return [name, value](HttpRequest& r) {
      for (auto& h : r.headers) {
        if (h.first == name) h.second = value;
      }
    };
  };
  const Case cases[] = {
      {"HEAD", [](HttpRequest& r) { r.method = "HEAD"; }, 405},
      {"no Connection", drop("connection"), 400},
      {"Connection without upgrade", set("connection", "keep-alive"), 400},
      {"no Upgrade", drop("upgrade"), 400},
      {"Upgrade h2c", set("upgrade", "h2c"), 400},
      {"version 8", set("sec-websocket-version", "8"), 400},
      {"no key", drop("sec-websocket-key"), 400},
      {"HTTP/1.0", [](HttpRequest& r) { r.http_version = 10; }, 426},
  };
  for (const auto& c : cases) {
    HttpRequest request = upgrade_request("");  // no token either: the upgrade check comes first
    c.change(request);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(on_main(request).status, c.status) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
  }
}

TEST_F(WebSocketUpgradeTest, OtherMethodsThanGetAreNotAllowedBeforeTheQueryIsRead) {
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    for (const char* query : {"", "token=a&token=b"}) {
      HttpRequest request = upgrade_request(query);
      request.method = method;
      for (auto* table : {&main_, &secure_}) {
        ::testing::internal::CaptureStderr();
        const HttpReply reply = table->handle(request);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(reply.status, 405u) << method << " " << query;
        EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string, std::string>>{{"Allow", "GET,HEAD"}}));
        EXPECT_TRUE(reply.body.empty());
      }
    }
  }
}

TEST_F(WebSocketUpgradeTest, OutsideTheGate) {
  HttpRequest request = upgrade_request("token=" + kPhone, {{"origin", "http://evil.example"}});
  request.headers[0].second = "example.com";
  EXPECT_EQ(on_main(request).status, 101u);
}

}  // namespace
}  // namespace korvanet::server
