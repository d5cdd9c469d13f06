#include "security/pairing_confirmation.hpp"

#include <gtest/gtest.h>

namespace korvanet::security {
namespace {

using std::chrono::seconds;
const SteadyClock::time_point kStart = SteadyClock::time_point() + std::chrono::hours(1);

TEST(PairingConfirmationTest, FifthWrongPinWithinTheWindowBlocksForThreeHundredSeconds) {
  PairingAttempts attempts;
  for (int i = 0; i < 4; ++i) {
    record_failed_attempt(attempts, "10.0.0.2", kStart + seconds(i * 10));
    EXPECT_EQ(blocked_retry_after(attempts, "10.0.0.2", kStart + seconds(i * 10)), std::nullopt);
  }
  const auto fifth = kStart + seconds(299);  // 299 s after the first: still inside the window
  record_failed_attempt(attempts, "10.0.0.2", fifth);
  EXPECT_EQ(blocked_retry_after(attempts, "10.0.0.2", fifth + std::chrono::milliseconds(1)), 300u);
  EXPECT_EQ(blocked_retry_after(attempts, "10.0.0.2", fifth + seconds(299)), 2u);
  EXPECT_EQ(blocked_retry_after(attempts, "10.0.0.3", fifth), std::nullopt);  // other addresses are free
  // Once the block has passed the record is forgotten.
  EXPECT_EQ(blocked_retry_after(attempts, "10.0.0.2", fifth + seconds(300)), std::nullopt);
  EXPECT_FALSE(attempts.contains("10.0.0.2"));
}

TEST(PairingConfirmationTest, CountingStartsAgainOnlyAfterMoreThanThreeHundredSeconds) {
  struct Case {
    seconds gap;
    bool blocked;
  };
  for (const auto& c : {Case{seconds(301), false}, Case{seconds(300), true}}) {
    PairingAttempts attempts;
    for (int i = 0; i < 4; ++i) record_failed_attempt(attempts, "a", kStart);
    record_failed_attempt(attempts, "a", kStart + c.gap);
    EXPECT_EQ(blocked_retry_after(attempts, "a", kStart + c.gap).has_value(), c.blocked) << c.gap.count();
  }
}

TEST(PairingConfirmationTest, FailureCountStopsAt255) {
  PairingAttempts attempts;
  for (int i = 0; i < 300; ++i) record_failed_attempt(attempts, "a", kStart);
  EXPECT_EQ(attempts.at("a").failures, 255);
}

TEST(PairingConfirmationTest, TableIsBoundedAndTheOldestRecordGoesFirst) {
  PairingAttempts attempts;
  for (int i = 0; i < 3; ++i) record_failed_attempt(attempts, "ip" + std::to_string(i), kStart + seconds(i), 3);
  record_failed_attempt(attempts, "ip1", kStart + seconds(10), 3);  // known address: nothing evicted
  EXPECT_EQ(attempts.size(), 3u);
  record_failed_attempt(attempts, "new", kStart + seconds(11), 3);
  EXPECT_EQ(attempts.size(), 3u);
  EXPECT_FALSE(attempts.contains("ip0"));
  EXPECT_TRUE(attempts.contains("ip1") && attempts.contains("ip2") && attempts.contains("new"));
}

TEST(PairingConfirmationTest, RequestIdShape) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(16, 'a'), true},  {std::string(64, 'Z'), true},
      {"0123456789-abcDEF", true},   {std::string(15, 'a'), false},
      {std::string(65, 'a'), false}, {"0123456789_abcdef", false},
      {"0123456789abcdé", false},    {"", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_request_id(id), ok) << id;
}

TEST(PairingConfirmationTest, ReplaysExpireAndGoWithTheirToken) {
  PairingReplayCache cache;
  cache["r1"] = {"w", "ip", "tok1", {}, kStart + seconds(600)};
  cache["r2"] = {"w", "ip", "tok2", {}, kStart + seconds(601)};
  cache["r3"] = {"w", "ip", "tok2", {}, kStart + seconds(900)};
  drop_expired_replays(cache, kStart + seconds(600));  // at the expiry: gone
  EXPECT_FALSE(cache.contains("r1"));
  EXPECT_EQ(cache.size(), 2u);
  drop_replays_of_token(cache, "tok2");
  EXPECT_TRUE(cache.empty());
}

struct BodyCase {
  const char* body;
  bool ok;
  std::string error_part;
};

TEST(PairingConfirmationTest, ReadsTheRequestStrictly) {
  const BodyCase cases[] = {
      {R"({"pin": "123456"})", true, ""},
      {R"({"pin": "123456", "sessionId": null, "requestId": null, "name": null, "platform": null, "x": 1})", true, ""},
      {R"(["123456", "s", "r", "n", "android"])", true, ""},
      {R"(["123456", null, null, null, null])", true, ""},
      {R"(["123456", null, null, null])", false, "invalid length 4"},
      {R"(["123456", null, null, null, null, null])", false, "invalid length 6"},
      {R"({"name": "x"})", false, "missing field `pin`"},
      {R"({"pin": 123456})", false, "invalid type: integer `123456`, expected a string"},
      {R"({"pin": "1", "name": 5})", false, "invalid type"},
      {R"("123456")", false, "invalid type"},
      {R"({"pin": "123456", "platform": "desktop"})", false, "reserved"},
      {R"(["123456", null, null, null, "desktop"])", false, "reserved"},
  };
  for (const auto& c : cases) {
    auto request = read_confirm_pairing_request(nlohmann::json::parse(c.body));
    EXPECT_EQ(request.has_value(), c.ok) << c.body;
    if (!c.ok && !request.has_value()) {
      EXPECT_NE(request.error().find(c.error_part), std::string::npos) << c.body << ": " << request.error();
    }
  }
  auto array_form = read_confirm_pairing_request(nlohmann::json::parse(R"(["1", "s", "r", "n", "p"])"));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->pin, "1");
  EXPECT_EQ(array_form->session_id, "s");
  EXPECT_EQ(array_form->request_id, "r");
  EXPECT_EQ(array_form->name, "n");
  EXPECT_EQ(array_form->platform, "p");
}

}  // namespace
}  // namespace korvanet::security
