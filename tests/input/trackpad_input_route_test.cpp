// POST "/trackpad/input" through the route table, so that the body refusals in front of the
// handler are part of the matrix.
#include "input/trackpad_input_route.hpp"

#include <gtest/gtest.h>

#include "support/nested_json.hpp"

#include "net/http/route_table.hpp"
#include "trackpad_state_fixture.hpp"

namespace korvanet::input {
namespace {

using nlohmann::json;

const json kMove = {{"type", "trackpad.event"}, {"event", "move"}, {"dx", 1}, {"dy", 2}, {"seq", 1}};

json with_member(json entry, const char* key, json value) {
  entry[key] = std::move(value);
  return entry;
}

class TrackpadInputRouteTest : public fixtures::TrackpadStateFixture {
 protected:
  server::RouteTable table = [this] {
    server::RouteTable t;
    add_trackpad_input_route(t, app, server::Listener::main);
    return t;
  }();

  server::HttpReply post(const std::string& body, const std::string& query = "",
                         std::optional<std::string> authorization = std::nullopt,
                         const std::string& content_type = "application/json") {
    server::HttpRequest r;
    r.method = "POST";
    r.path = "/trackpad/input";
    r.query = query;
    r.target = r.path + (query.empty() ? "" : "?" + query);
    r.headers = {{"host", "127.0.0.1:4177"}, {"content-type", content_type}};
    if (authorization) r.headers.emplace_back("authorization", *authorization);
    r.body = body;
    r.peer_ip = "127.0.0.1";
    r.peer_is_loopback = true;
    return table.handle(std::move(r));
  }
  server::HttpReply post_events(const json& events, const std::string& query = "") {
    return post(json{{"events", events}}.dump(), query.empty() ? "token=" + token : query);
  }
};

TEST_F(TrackpadInputRouteTest, AMoveWithABearerTokenIsQueuedAndCountsAsSeen) {
  auto sent = app.device_broadcast.subscribe();
  const auto reply = post(json{{"events", {kMove}}}.dump(), "", "Bearer " + token);
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(reply.body, "");
  const auto items = queued();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].owner_token, token);
  EXPECT_TRUE(std::holds_alternative<trackpad_event::Move>(items[0].event));
  EXPECT_NE(locked().paired_devices.at(token).last_seen_at, "2000-01-01T00:00:00.000Z");
  EXPECT_TRUE(drain(sent).empty());  // nothing broadcast for being seen
  EXPECT_TRUE(deadline());
}

TEST_F(TrackpadInputRouteTest, StatusMatrix) {
  const std::string batch = json{{"events", {kMove}}}.dump();
  const struct Case {
    const char* what;
    std::string body;
    std::string query;
    std::optional<std::string> authorization;
    std::string content_type;
    unsigned status;
  } cases[] = {
      {"query token wins over a bad bearer", batch, "token=" + token, "Bearer " + std::string(64, 'z'),
       "application/json", 204},
      {"+json content type", batch, "token=" + token, {}, "application/vnd.phone+json; charset=utf-8", 204},
      {"no token", batch, "", {}, "application/json", 401},
      {"unknown token", batch, "token=" + std::string(64, 'z'), {}, "application/json", 401},
      {"empty query token", batch, "token=", "Bearer " + token, "application/json", 401},
      {"lower-case bearer", batch, "", "bearer " + token, "application/json", 401},
      {"bearer without token", batch, "", "Bearer ", "application/json", 401},
      {"text/plain before the token", batch, "", {}, "text/plain", 415},
      {"not JSON before the token", "{\"events\":", "", {}, "application/json", 400},
      {"missing events before the token", "{}", "", {}, "application/json", 422},
      {"events twice", R"({"events":[],"events":[]})", "token=" + token, {}, "application/json", 422},
      {"events not a list", R"({"events":{}})", "token=" + token, {}, "application/json", 422},
      {"body not an object", "[]", "token=" + token, {}, "application/json", 422},
      {"unreadable query", batch, "token=" + token + "&token=x", {}, "application/json", 400},
      {"over 16 KiB", std::string(16385, ' '), "token=" + token, {}, "application/json", 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.body, c.query, c.authorization, c.content_type).status, c.status) << c.what;
  }
  // A body of exactly 16 KiB is read.
  std::string padded = batch;
  padded.resize(16384, ' ');
  EXPECT_EQ(post(padded, "token=" + token).status, 204u);
}

TEST_F(TrackpadInputRouteTest, NestingPastTheLimitIsABadRequestBeforeTheToken) {
  const std::string too_deep = "Failed to parse the request body as JSON: recursion limit exceeded";
  const struct Case {
    std::string what;
    std::string body;
    unsigned status;
    bool refused_as_too_deep;
  } cases[] = {
      {"127 arrays", korvanet::testing::nested_json(127, false), 401, false},  // the array form of the batch
      {"128 arrays", korvanet::testing::nested_json(128, false), 401, false},
      {"129 arrays", korvanet::testing::nested_json(129, false), 400, true},
      {"127 objects", korvanet::testing::nested_json(127, true), 422, false},
      {"128 objects", korvanet::testing::nested_json(128, true), 422, false},
      {"129 objects", korvanet::testing::nested_json(129, true), 400, true},
      // The batch object is the first level.
      {"events 127 deep", R"({"events":)" + korvanet::testing::nested_json(127, false) + "}", 401, false},
      {"events 128 deep", R"({"events":)" + korvanet::testing::nested_json(128, false) + "}", 400, true},
      {"objects in events 128 deep", R"({"events":[)" + korvanet::testing::nested_json(127, true) + "]}", 400, true},
      {"16 KiB of [", std::string(16384, '['), 400, true},
  };
  for (const auto& c : cases) {
    const auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body == too_deep, c.refused_as_too_deep) << c.what << ": " << reply.body;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(TrackpadInputRouteTest, ParserRefusalsKeepTheParserText) {
  const std::string cut = R"({"events":)";
  std::string expected;
  try {
    [[maybe_unused]] const auto parsed = json::parse(cut);
  } catch (const json::parse_error& e) {
    expected = std::string("Failed to parse the request body as JSON: ") + e.what();
  }
  const auto reply = post(cut);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, expected);
  // A number out of range is a bad request too, with a short text instead of the parser's quote.
  const auto huge = post(R"({"events":[1e999]})", "token=" + token);
  EXPECT_EQ(huge.status, 400u);
  EXPECT_EQ(huge.body, "Failed to parse the request body as JSON: number out of range at byte 16");
}

TEST_F(TrackpadInputRouteTest, BatchSizeAndEntryRules) {
  const json contact = {
      {"type", "trackpad.event"}, {"event", "contact"}, {"active", true}, {"fingers", 5}, {"dx", 0}, {"dy", 0}};
  const json scroll = {{"type", "trackpad.event"}, {"event", "scroll"}, {"dx", 0}, {"dy", 3}};
  const struct {
    json entry;
    bool valid;
  } cases[] = {
      {kMove, true},
      {with_member(kMove, "dt", 0.25), true},
      {with_member(kMove, "dt", 0), false},
      {with_member(kMove, "dt", 0.26), false},
      {with_member(kMove, "dt", "0.1"), false},
      {with_member(kMove, "seq", -1), false},
      {with_member(kMove, "seq", 1.5), false},
      {with_member(kMove, "dx", 10000), true},
      {with_member(kMove, "dx", 10000.5), false},
      {with_member(scroll, "natural", true), true},
      {with_member(scroll, "natural", nullptr), false},
      {contact, true},
      {with_member(contact, "fingers", 6), false},
      {{{"type", "trackpad.event"}, {"event", "contact"}, {"fingers", 1}, {"dx", 0}, {"dy", 0}}, false},
      {{{"type", "trackpad.event"}, {"event", "contact"}, {"active", false}, {"dx", 0}, {"dy", 0}}, false},
      {{{"type", "trackpad.event"}, {"event", "click"}, {"button", "right"}}, true},
      {{{"type", "trackpad.event"}, {"event", "click"}, {"button", "middle"}}, false},
      {{{"type", "trackpad.event"}, {"event", "button"}, {"button", "left"}}, false},
      {{{"type", "trackpad.event"}, {"event", "button"}, {"button", "left"}, {"active", false}}, true},
      {{{"type", "trackpad.event"}, {"event", "system_gesture"}, {"gesture", "space_left"}}, true},
      {{{"type", "trackpad.event"}, {"event", "reset"}}, false},
      {{{"type", "trackpad.mode"}, {"active", true}}, true},
      {{{"type", "trackpad.mode"}, {"active", "true"}}, false},
      {{{"type", "keyboard.event"}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_trackpad_batch_entry(c.entry), c.valid) << c.entry.dump();

  EXPECT_EQ(post_events(json::array()).status, 400u);
  EXPECT_EQ(post_events(json(std::vector<json>(17, kMove))).status, 400u);
  EXPECT_TRUE(queued().empty());  // nothing of a refused batch is applied
  EXPECT_EQ(post_events(json(std::vector<json>(16, kMove))).status, 204u);
  EXPECT_EQ(queued().size(), 16u);
  EXPECT_EQ(post_events({kMove, {{"type", "trackpad.event"}, {"event", "reset"}}}).status, 400u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(TrackpadInputRouteTest, EntriesApplyInOrderUntilTheQueueRefusesOne) {
  // Passes the batch check, which leaves "profile" alone; the event reader refuses it.
  const json refused_later = with_member(kMove, "profile", 5);
  ASSERT_TRUE(validate_trackpad_batch_entry(refused_later));
  const json mode_on = {{"type", "trackpad.mode"}, {"active", true}};
  EXPECT_EQ(post_events({mode_on, kMove, refused_later, kMove}).status, 400u);
  EXPECT_EQ(clients(), std::set<std::string>{token});  // applied before the refusal
  EXPECT_EQ(queued().size(), 1u);                      // the move before it, not the one after

  const json mode_off = {{"type", "trackpad.mode"}, {"active", false}};
  EXPECT_EQ(post_events(json::array({mode_off})).status, 204u);
  EXPECT_TRUE(clients().empty());
}

}  // namespace
}  // namespace korvanet::input
