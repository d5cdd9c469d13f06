#include "security/pairing_window.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace korvanet::security {
namespace {

const PairingWindowFacts kFacts{"0123456789abcdef", "Studio", "192.168.1.4"};

TEST(PairingWindow, OpensWithAPinIdAndExpiryThreeHundredSecondsAhead) {
  std::optional<PendingPairing> slot;
  const auto before = system_now_millis();
  const auto window = open_pairing_window(slot, kFacts);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(std::regex_match(window.pin, std::regex("[1-9][0-9]{5}"))) << window.pin;
  EXPECT_TRUE(
      std::regex_match(window.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(window.pair_url, "http://192.168.1.4:4177/pair");
  const auto expiry = parse_rfc3339_millis(window.expires_at);
  ASSERT_TRUE(expiry);
  EXPECT_GE(*expiry, before + 300'000);
  EXPECT_LE(*expiry, system_now_millis() + 300'000);

  const auto json = pairing_info_json(window).dump();
  EXPECT_EQ(json.find("\"id\""), 1u);
  EXPECT_LT(json.find("\"pin\""), json.find("\"desktopId\""));
  EXPECT_LT(json.find("\"pairUrl\""), json.find("\"expiresAt\""));
}

TEST(PairingWindow, ValidUntilOneMillisecondBeforeExpiryThenRemoved) {
  std::optional<PendingPairing> slot;
  const auto window = open_pairing_window(slot, kFacts);
  const auto expiry = *parse_rfc3339_millis(window.expires_at);
  EXPECT_TRUE(take_pending_pairing(slot, expiry - 1));
  EXPECT_TRUE(slot);
  EXPECT_FALSE(take_pending_pairing(slot, expiry));
  EXPECT_FALSE(slot);
  EXPECT_FALSE(take_pending_pairing(slot, expiry - 1));
}

TEST(PairingWindow, ASecondWindowReplacesTheFirst) {
  std::optional<PendingPairing> slot;
  const auto first = open_pairing_window(slot, kFacts);
  const auto second = open_pairing_window(slot, kFacts);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(take_pending_pairing(slot)->id, second.id);
}

TEST(PairingWindow, AnUnparsableExpiryCountsAsExpired) {
  std::optional<PendingPairing> slot = PendingPairing{"id", "123456", "d", "n", "u", "soon"};
  EXPECT_FALSE(take_pending_pairing(slot));
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace korvanet::security
