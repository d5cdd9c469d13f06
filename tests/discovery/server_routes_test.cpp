// The routes the server's own subsystems add, together, as the composition root wires them.
#include <gtest/gtest.h>

#include "discovery/service_info.hpp"
#include "pairing/pairing_routes.hpp"
#include "pairing/revoke_self.hpp"
#include "server/asset_routes.hpp"
#include "server/device_status.hpp"
#include "server/websocket_route.hpp"
#include "support/server_fixture.hpp"

namespace korvanet::server {
namespace {

HttpRequest request(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers = {{"host", "127.0.0.1:4177"}};
  return r;
}

class ServerRoutesTest : public testing::ServerFixture {
 protected:
  RouteTable table_for(Listener listener) {
    RouteTable t;
    for (auto provider : {add_service_info_routes, add_pairing_routes, add_device_status_route, add_asset_routes,
                          add_websocket_route, add_revoke_self_route}) {
      provider(t, app, listener);
    }
    return t;
  }
  RouteTable main_ = table_for(Listener::main);
  RouteTable secure_ = table_for(Listener::secure);
};

TEST_F(ServerRoutesTest, ServeThisBuildsRoutesAndNotFoundForTheRest) {
  EXPECT_EQ(main_.handle(request("GET", "/pair")).status, 423u);  // no pairing window
  EXPECT_EQ(main_.handle(request("GET", "/device/status")).status, 401u);
  for (const char* target : {"/assets/x", "/assets/x/blackberry"}) {  // served: a paired device's token first
    auto reply = main_.handle(request("GET", target));
    EXPECT_EQ(reply.status, 401u) << target;
    EXPECT_TRUE(reply.body.empty());
  }
  auto endpoints = main_.handle(request("GET", "/connection/endpoints"));
  ASSERT_EQ(endpoints.status, 200u);
  EXPECT_EQ(endpoints.content_type, "application/json");
  auto body = nlohmann::json::parse(endpoints.body);
  EXPECT_EQ(body["ok"], true);
  EXPECT_TRUE(body["endpoints"].is_array());
  EXPECT_TRUE(endpoints.body.starts_with("{\"endpoints\":"));
  // Trackpad input comes with the input subsystem.
  EXPECT_EQ(main_.handle(request("POST", "/trackpad/input")).status, 404u);
}

TEST_F(ServerRoutesTest, RevokeSelfIsOnTheSecureListenerOnlyAndOutsideTheGate) {
  HttpRequest revoke = request("POST", "/computer/revoke-self");
  revoke.headers = {{"host", "example.com"}};
  EXPECT_EQ(main_.handle(revoke).status, 403u);  // the gate: an unknown path on the main listener
  revoke.headers = {{"host", "127.0.0.1:4177"}};
  EXPECT_EQ(main_.handle(revoke).status, 404u);
  revoke.headers = {{"host", "example.com"}};
  EXPECT_EQ(secure_.handle(revoke).status, 401u);  // no Bearer value
  revoke.headers.emplace_back("authorization", "Bearer ");
  EXPECT_EQ(secure_.handle(revoke).status, 403u);  // an empty token names no linked computer
}

}  // namespace
}  // namespace korvanet::server
