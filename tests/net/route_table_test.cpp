#include "net/http/route_table.hpp"

#include "net/http/json_body.hpp"

#include <gtest/gtest.h>

namespace korvanet::server {
namespace {

// Each handler answers 200 with its route's name, the token it was given and the asset id.
RouteHandler echo(std::string name) {
  return [name](const RouteInput& input) {
    nlohmann::json body = {{"route", name}, {"asset", input.asset_id}, {"bodySize", input.request.body.size()}};
    body["token"] = input.token ? nlohmann::json(*input.token) : nlohmann::json(nullptr);
    return HttpReply::json(200, body);
  };
}

// The nine routes of the server with the options their providers give them.
RouteTable echo_table() {
  RouteTable t;
  const RouteOptions plain{.blocking = true};
  t.add_route("GET", "/", plain, echo("service_info"));
  t.add_route("GET", "/connection/endpoints", plain, echo("connection_endpoints"));
  t.add_route("GET", "/pair", plain, echo("pair_info"));
  t.add_route("POST", "/pair/confirm", {.json_body = true, .blocking = true}, echo("confirm_pairing"));
  t.add_route("GET", "/device/status", {.token = TokenRule::query_first, .blocking = true}, echo("device_status"));
  t.add_route("POST", "/trackpad/input",
              {.token = TokenRule::query_first, .json_body = true, .body_limit = kTrackpadInputBodyLimit},
              echo("trackpad_input"));
  const RouteOptions asset{.token = TokenRule::header_first, .blocking = true};
  t.add_route("GET", "/assets/{asset_id}", asset, echo("asset"));
  t.add_route("GET", "/assets/{asset_id}/blackberry", asset, echo("blackberry_asset"));
  t.add_route("GET", "/web", plain, echo("web_page"));
  return t;
}

HttpRequest request(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {{"host", "127.0.0.1:4177"}},
                    std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

class RouteTableTest : public ::testing::Test {
 protected:
  HttpReply handle(HttpRequest r) { return table_.handle(std::move(r)); }
  static nlohmann::json json_of(const HttpReply& reply) { return nlohmann::json::parse(reply.body); }

  RouteTable table_ = echo_table();
};

TEST_F(RouteTableTest, EachRouteReachesItsHandlerWithItsMethod) {
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"GET", "/", "service_info"},           {"GET", "/connection/endpoints", "connection_endpoints"},
      {"GET", "/pair", "pair_info"},          {"GET", "/device/status", "device_status"},
      {"GET", "/assets/icon-1", "asset"},     {"GET", "/assets/icon-1/blackberry", "blackberry_asset"},
      {"GET", "/assets/blackberry", "asset"}, {"GET", "/web", "web_page"},
  };
  for (const auto& [method, target, name] : routes) {
    auto reply = handle(request(method, target));
    ASSERT_EQ(reply.status, 200u) << target;
    EXPECT_EQ(json_of(reply)["route"], name) << target;
  }
  const auto json_headers = std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1:4177"},
                                                                             {"content-type", "application/json"}};
  EXPECT_EQ(json_of(handle(request("POST", "/pair/confirm", json_headers, "{}")))["route"], "confirm_pairing");
  EXPECT_EQ(json_of(handle(request("POST", "/trackpad/input", json_headers, "{}")))["route"], "trackpad_input");
}

TEST_F(RouteTableTest, UnknownPathsAreNotFoundWithAnEmptyBody) {
  for (const char* target : {"/pair/", "/Pair", "/nothing", "/assets/", "/assets/a/b", "/assets/a/blackberry/", "/ws",
                             "/computer/revoke-self"}) {
    auto reply = handle(request("GET", target));
    EXPECT_EQ(reply.status, 404u) << target;
    EXPECT_TRUE(reply.body.empty()) << target;
  }
}

TEST_F(RouteTableTest, OtherMethodsGetMethodNotAllowedWithAllow) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"POST", "/", "GET,HEAD"},        {"DELETE", "/connection/endpoints", "GET,HEAD"},
      {"GET", "/pair/confirm", "POST"}, {"HEAD", "/trackpad/input", "POST"},
      {"PUT", "/assets/x", "GET,HEAD"},
  };
  for (const auto& [method, target, allow] : cases) {
    auto reply = handle(request(method, target));
    EXPECT_EQ(reply.status, 405u) << method << " " << target;
    ASSERT_EQ(reply.headers.size(), 1u);
    EXPECT_EQ(reply.headers[0], (std::pair<std::string, std::string>{"Allow", allow}));
  }
}

TEST_F(RouteTableTest, HeadAnswersLikeGetWithoutTheBody) {
  auto reply = handle(request("HEAD", "/"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(RouteTableTest, GateRefusesBeforeAnyRouteOrNotFound) {
  for (const char* target : {"/pair", "/nothing", "/assets/x?token=a&token=b"}) {
    auto reply = handle(request("GET", target, {{"host", "8.8.8.8"}}));
    EXPECT_EQ(reply.status, 403u) << target;
    EXPECT_TRUE(reply.body.empty());
  }
  auto reply = handle(request("POST", "/trackpad/input", {{"host", "example.com"}}, std::string(20000, 'x')));
  EXPECT_EQ(reply.status, 403u);
}

TEST_F(RouteTableTest, RoutesAddedAfterTheTableAreOutsideTheGate) {
  table_.add_route("GET", "/ws", {.local_only = false}, echo("ws"));
  auto reply = handle(request("GET", "/ws", {{"host", "example.com"}, {"origin", "http://evil.example"}}));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(json_of(reply)["route"], "ws");
  EXPECT_EQ(handle(request("POST", "/ws", {{"host", "example.com"}})).status, 405u);
  EXPECT_EQ(handle(request("GET", "/pair", {{"host", "example.com"}})).status, 403u);
}

TEST_F(RouteTableTest, DuplicateQueryTokenIsABadRequestOnEveryTokenRoute) {
  const auto json_headers = std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1:4177"},
                                                                             {"content-type", "application/json"}};
  for (auto r : {request("GET", "/device/status?token=a&token=b"), request("GET", "/assets/x?token=a&token=b"),
                 request("GET", "/assets/x/blackberry?token=&token="),
                 request("POST", "/trackpad/input?token=a&token=b", json_headers, std::string(20000, ' '))}) {
    auto reply = handle(r);
    EXPECT_EQ(reply.status, 400u) << r.target;
    EXPECT_EQ(reply.body, "Failed to deserialize query string: duplicate field `token`");
  }
}

TEST_F(RouteTableTest, TrackpadBodyLimitIsSixteenKibibytes) {
  const auto headers = std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1:4177"},
                                                                        {"content-type", "application/json"}};
  std::string exact(16384, ' ');
  exact.replace(0, 2, "{}");
  const std::string over = exact + ' ';
  auto reached = handle(request("POST", "/trackpad/input", headers, exact));
  ASSERT_EQ(reached.status, 200u);
  EXPECT_EQ(json_of(reached)["bodySize"], 16384);

  auto refused = handle(request("POST", "/trackpad/input", headers, over));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");

  // The limit is that route's alone.
  auto confirm = handle(request("POST", "/pair/confirm", headers, over));
  EXPECT_EQ(confirm.status, 200u);
}

TEST_F(RouteTableTest, JsonBodiesAreCheckedBeforeTheHandler) {
  auto no_type = handle(request("POST", "/pair/confirm", {{"host", "127.0.0.1:4177"}}, "{}"));
  EXPECT_EQ(no_type.status, 415u);
  auto bad =
      handle(request("POST", "/trackpad/input",
                     {{"host", "127.0.0.1:4177"}, {"content-type", "application/json; charset=utf-8"}}, "{nope"));
  EXPECT_EQ(bad.status, 400u);
  EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;
  auto suffix = handle(request("POST", "/pair/confirm",
                               {{"host", "127.0.0.1:4177"}, {"content-type", "Application/Problem+JSON"}}, "[]"));
  EXPECT_EQ(suffix.status, 200u);
}

TEST_F(RouteTableTest, JsonBodiesAreBoundedBeforeTheyAreParsed) {
  const auto headers = std::vector<std::pair<std::string, std::string>>{{"host", "127.0.0.1:4177"},
                                                                        {"content-type", "application/json"}};
  std::string many = "[";
  for (std::size_t i = 0; i < kMaxJsonBodyValues; ++i) many += i == 0 ? "0" : ",0";
  std::string chains = "[";
  for (std::size_t i = 0; i * 100 <= kMaxJsonBodyValues; ++i)
    chains += (i == 0 ? "" : ",") + std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* what;
    std::string body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"two MiB of [", std::string(2 * 1024 * 1024, '['), 400,
       "Failed to parse the request body as JSON: recursion limit exceeded"},
      {"deepest allowed", std::string(128, '[') + std::string(128, ']'), 200, ""},
      {"brackets in strings do not count", "[\"" + std::string(1000, '[') + "\\\"{\"]", 200, ""},
      {"too many values", many + ",0]", 413, "Failed to buffer the request body: more than 16384 values"},
      {"most values allowed", many + "]", 200, ""},
      // Chains of first elements, each within the depth limit, hold no "," or ":" to count.
      {"too many arrays", chains + "]", 413, "Failed to buffer the request body: more than 16384 arrays and objects"},
      // The parser's own text would quote the whole number.
      {"huge exponent", "{\"pin\": 1e" + std::string(100000, '9') + "}", 400,
       "Failed to parse the request body as JSON: number out of range at byte "},
      {"huge integer", "[" + std::string(5000, '9') + "]", 400,
       "Failed to parse the request body as JSON: number out of range at byte "},
  };
  for (const auto& c : cases) {
    auto reply = handle(request("POST", "/pair/confirm", headers, c.body));
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.body.starts_with(c.text)) << c.what;
    EXPECT_LT(reply.body.size(), 200u) << c.what;
  }
}

TEST_F(RouteTableTest, TokenChoiceFollowsEachRoutesRule) {
  struct Case {
    std::string target;
    std::optional<std::string> authorization;
    nlohmann::json token;
  };
  const std::vector<Case> cases = {
      {"/device/status?token=A", "Bearer B", "A"},  // query first
      {"/assets/x?token=A", "Bearer B", "B"},       // header first
      {"/assets/x/blackberry?token=A", "Bearer B", "B"},
      {"/device/status?token=", "Bearer B", ""},  // an empty query token still counts
      {"/assets/x?token=A", "Bearer ", ""},       // an empty Bearer value still counts
      {"/device/status?other=1", "Bearer B", "B"},
      {"/device/status", "bearer B", nullptr},
      {"/device/status", "BearerB", nullptr},
      {"/device/status", "Basic B", nullptr},
      {"/device/status", "Bearer  B", " B"},
      {"/device/status", "Bearer B\x01", nullptr},
      {"/assets/x", std::nullopt, nullptr},
      {"/assets/x?token=a%2Bb+c", std::nullopt, "a+b c"},
      {"/", "Bearer B", nullptr},  // no token rule
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"host", "127.0.0.1:4177"}};
    if (c.authorization) headers.emplace_back("authorization", *c.authorization);
    auto reply = handle(request("GET", c.target, headers));
    ASSERT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(json_of(reply)["token"], c.token) << c.target << " / " << c.authorization.value_or("-");
  }
}

TEST_F(RouteTableTest, OnlyTheFirstAuthorizationHeaderCounts) {
  auto reply =
      handle(request("GET", "/device/status",
                     {{"host", "127.0.0.1:4177"}, {"authorization", "Basic x"}, {"authorization", "Bearer B"}}));
  EXPECT_EQ(json_of(reply)["token"], nullptr);
}

TEST_F(RouteTableTest, AssetIdIsPercentDecoded) {
  EXPECT_EQ(json_of(handle(request("GET", "/assets/app-icon-%41%20b.png")))["asset"], "app-icon-A b.png");
  EXPECT_EQ(json_of(handle(request("GET", "/assets/a%2Fb/blackberry")))["asset"], "a/b");
  EXPECT_EQ(json_of(handle(request("GET", "/assets/a+b%zz")))["asset"], "a+b%zz");
}

TEST_F(RouteTableTest, AssetIdThatIsNotUtf8OnceDecodedIsABadRequestBeforeTheToken) {
  for (const char* target : {"/assets/%FF", "/assets/a%C3/blackberry", "/assets/%ED%A0%80?token=a&token=b"}) {
    auto reply = handle(request("GET", target, {{"host", "127.0.0.1:4177"}, {"authorization", "Bearer B"}}));
    EXPECT_EQ(reply.status, 400u) << target;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << target;
    EXPECT_EQ(reply.body, "Invalid URL: the path segment is not valid UTF-8") << target;
  }
  // Decoded to valid UTF-8: served.
  EXPECT_EQ(json_of(handle(request("GET", "/assets/%C3%A9")))["asset"], "\xC3\xA9");
}

TEST(TokenQueryTest, ReadsTheTokenPair) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},   {"token=abc", "abc"},      {"x=1&token=a%20b+c", "a b c"}, {"token", ""},
      {"token=", ""},       {"&&token=q&&", "q"},      {"Token=a", std::nullopt},      {"tok%65n=z", "z"},
      {"token=a=b", "a=b"}, {"other=1", std::nullopt}, {"token=%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& [query, token] : cases) {
    auto parsed = parse_token_query(query);
    ASSERT_TRUE(parsed) << query;
    EXPECT_EQ(*parsed, token) << query;
  }
  auto duplicate = parse_token_query("token=a&x=1&token=a");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate field `token`");
}

}  // namespace
}  // namespace korvanet::server
