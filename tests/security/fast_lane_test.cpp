#include "security/fast_lane.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "security/fast_lane_datagram.hpp"
#include "security/fast_lane_sender.hpp"

namespace korvanet::security {
namespace {
namespace sender = korvanet::fast_lane_sender;

using namespace std::chrono_literals;

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  const auto padding =
      static_cast<std::size_t>(std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> decoded(const std::string& text) {
  const auto bytes = base64_decode(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N) << text;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The sender's view of an offer, as a device would read it from "transport.ready".
sender::SenderSession sender_of(const FastLaneOffer& offer) {
  return {decoded<16>(offer.session_id), decoded<32>(offer.key), decoded<4>(offer.nonce_prefix)};
}

class FastLaneTableTest : public ::testing::Test {
 protected:
  FastLaneOffer offer(const std::string& token, const std::string& connection, FastLaneTime at) {
    auto result = open_fast_lane_session(table, token, connection, 4181, at);
    EXPECT_TRUE(result.has_value());
    return *result;
  }
  // Whether a fresh datagram for the offer's session verifies at `at`, and for whom.
  std::optional<std::string> accepted_owner(const FastLaneOffer& offer, FastLaneTime at) {
    const auto datagram = sender::seal_sbt3(sender_of(offer), 2, ++counter, sender::pointer_record(1, 2, 1, 0));
    auto verified = verify_fast_lane_datagram(table, datagram, at);
    EXPECT_TRUE(verified.has_value());
    if (!verified->has_value()) return std::nullopt;
    return (*verified)->owner_token;
  }

  SharedFastLaneTable table{"fast lane"};
  FastLaneTime t0 = FastLaneClock::now();
  std::uint64_t counter = 0;
};

TEST_F(FastLaneTableTest, OfferCarriesFreshSessionValues) {
  const FastLaneOffer a = offer("tok", "conn", t0);
  const FastLaneOffer b = offer("tok", "conn", t0);
  for (const auto* o : {&a, &b}) {
    EXPECT_EQ(o->session_id.size(), 24u);
    EXPECT_EQ(o->key.size(), 44u);
    EXPECT_EQ(o->nonce_prefix.size(), 8u);
    EXPECT_EQ(base64_decode(o->session_id).size(), 16u);
    EXPECT_EQ(base64_decode(o->key).size(), 32u);
    EXPECT_EQ(base64_decode(o->nonce_prefix).size(), 4u);
  }
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.nonce_prefix, b.nonce_prefix);  // 32 random bits: a clash here would be a one-in-4e9 fluke

  const nlohmann::json json = serialize_fast_lane_offer(a);
  EXPECT_EQ(json, (nlohmann::json{{"sessionId", a.session_id},
                                  {"key", a.key},
                                  {"noncePrefix", a.nonce_prefix},
                                  {"port", 4181},
                                  {"expiresInSeconds", 1800},
                                  {"protocol", "SBT3-AES256-GCM+SBT4-AES256-CBC-HMAC-SHA256"}}));
  EXPECT_EQ(serialize_usb_fast_lane_offer(a), json);
}

TEST_F(FastLaneTableTest, OfferNamesTheBoundFastLanePort) {
  const auto moved = open_fast_lane_session(table, "tok", "conn", 5004, t0);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(serialize_fast_lane_offer(*moved)["port"], 5004);
  EXPECT_EQ(serialize_fast_lane_offer(*moved)["expiresInSeconds"], 1800);
}

TEST_F(FastLaneTableTest, TransportReadyMessages) {
  const auto cable = send_usb_transport_ready(table, "tok", "cable-x", 4181, t0);
  ASSERT_TRUE(cable.has_value());
  EXPECT_EQ((*cable)["type"], "transport.ready");
  EXPECT_EQ((*cable)["reliable"], "usb");
  EXPECT_EQ((*cable)["fastLane"].size(), 6u);
  EXPECT_EQ(cable->size(), 3u);
  // The cable offer opened a live session for that device.
  FastLaneOffer parsed;
  parsed.session_id = (*cable)["fastLane"]["sessionId"];
  parsed.key = (*cable)["fastLane"]["key"];
  parsed.nonce_prefix = (*cable)["fastLane"]["noncePrefix"];
  EXPECT_EQ(accepted_owner(parsed, t0), "tok");

  const auto secure = transport_ready_message(kReliableSecureWebSocket, offer("tok", "ws", t0));
  EXPECT_EQ(secure["reliable"], "wss-pinned");
  EXPECT_EQ(secure["fastLane"]["port"], 4181);
}

TEST_F(FastLaneTableTest, OfferedSessionAcceptsItsDatagrams) {
  const FastLaneOffer o = offer("device-token", "conn", t0);
  EXPECT_EQ(accepted_owner(o, t0 + 1s), "device-token");
}

TEST_F(FastLaneTableTest, ConnectionEndDropsOnlyThatConnectionsSessions) {
  const FastLaneOffer first = offer("tok", "conn-a", t0);
  const FastLaneOffer renewed = offer("tok", "conn-a", t0 + 1500s);
  const FastLaneOffer other = offer("tok", "conn-b", t0);
  ASSERT_TRUE(drop_fast_lane_sessions_of_connection(table, "conn-a").has_value());
  EXPECT_EQ(accepted_owner(first, t0 + 1600s), std::nullopt);
  EXPECT_EQ(accepted_owner(renewed, t0 + 1600s), std::nullopt);
  EXPECT_EQ(accepted_owner(other, t0 + 1600s), "tok");
}

TEST_F(FastLaneTableTest, RevocationDropsEveryConnectionOfTheDevice) {
  const FastLaneOffer ws = offer("revoked", "conn-a", t0);
  const FastLaneOffer cable = offer("revoked", "cable-1", t0);
  const FastLaneOffer kept = offer("other", "conn-a", t0);
  ASSERT_TRUE(drop_fast_lane_sessions_of_device(table, "revoked").has_value());
  EXPECT_EQ(accepted_owner(ws, t0), std::nullopt);
  EXPECT_EQ(accepted_owner(cable, t0), std::nullopt);
  EXPECT_EQ(accepted_owner(kept, t0), "other");
}

TEST_F(FastLaneTableTest, SessionEndsAtItsExpiryWithoutAnyPurge) {
  const FastLaneOffer o = offer("tok", "conn", t0);
  EXPECT_EQ(accepted_owner(o, t0 + 1799s), "tok");
  EXPECT_EQ(accepted_owner(o, t0 + 1800s), std::nullopt);
  EXPECT_EQ(table.lock_or_fatal()->size(), 0u);
}

TEST_F(FastLaneTableTest, NextOfferPurgesExpiredSessions) {
  offer("tok", "conn", t0);
  offer("tok", "conn", t0 + 100s);
  offer("tok", "conn", t0 + 1800s);  // removes the first, keeps the second
  EXPECT_EQ(table.lock_or_fatal()->size(), 2u);
  offer("tok", "conn", t0 + 1900s);
  EXPECT_EQ(table.lock_or_fatal()->size(), 2u);
}

TEST_F(FastLaneTableTest, PoisonedLockIsReported) {
  try {
    auto guard = table.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto opened = open_fast_lane_session(table, "tok", "conn", 4181, t0);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "fast lane lock poisoned");
  EXPECT_EQ(drop_fast_lane_sessions_of_device(table, "tok").error(), "fast lane lock poisoned");
  EXPECT_EQ(drop_fast_lane_sessions_of_connection(table, "conn").error(), "fast lane lock poisoned");
  const auto datagram = sender::seal_sbt3(sender::fixed_sender_session(1), 1, 1, sender::pointer_record(0, 0, 1, 0));
  EXPECT_EQ(verify_fast_lane_datagram(table, datagram, t0).error(), "fast lane lock poisoned");
}

TEST(FastLaneSchedule, ConnectionKeysAndRenewal) {
  // 'h' a lowercase hex digit, '-' itself.
  auto shaped = [](const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
      if (shape[i] == 'h' ? !hex : text[i] != shape[i]) return false;
    }
    return true;
  };
  EXPECT_TRUE(shaped(new_websocket_connection_key(), std::string(32, 'h')));
  const std::string cable = new_cable_connection_key();
  EXPECT_TRUE(shaped(cable, "cable-hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << cable;
  EXPECT_NE(new_websocket_connection_key(), new_websocket_connection_key());
  const FastLaneTime sent = FastLaneClock::now();
  EXPECT_FALSE(fast_lane_offer_due(sent, sent + 1499s));
  EXPECT_TRUE(fast_lane_offer_due(sent, sent + 1500s));
  EXPECT_EQ(kFastLaneSessionSeconds - kFastLaneRenewalSeconds, 300u);
}

}  // namespace
}  // namespace korvanet::security
