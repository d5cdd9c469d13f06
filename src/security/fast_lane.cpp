#include "security/fast_lane.hpp"

#include <algorithm>
#include <iterator>

#include "common/base64.hpp"
#include "common/diagnostics.hpp"
#include "common/random.hpp"
#include "security/fast_lane_datagram.hpp"

namespace korvanet::security {

namespace {

FastLaneKey derive_key(const FastLaneKey& session_key, std::string_view label) {
  const auto mac = hmac_sha256(session_key, {{reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}});
  if (!mac) fatal("the fast lane key derivation failed");
  return *mac;
}

template <class Map, class Pred>
std::size_t erase_where(Map& map, Pred pred) {
  return std::erase_if(map, [&](const auto& entry) { return pred(entry.second); });
}

}  // namespace

FastLaneSession make_fast_lane_session(const FastLaneSessionId& id, const FastLaneKey& session_key,
                                       const FastLaneNoncePrefix& nonce_prefix, std::string owner_token,
                                       std::string connection_key, FastLaneTime expires_at) {
  FastLaneSession session;
  session.session_id = id;
  session.owner_token = std::move(owner_token);
  session.connection_key = std::move(connection_key);
  session.expires_at = expires_at;
  session.session_key = session_key;
  session.nonce_prefix = nonce_prefix;
  session.authentication_key = derive_key(session_key, kSbt4AuthenticationLabel);
  session.encryption_key = derive_key(session_key, kSbt4EncryptionLabel);
  return session;
}

void FastLaneTable::insert(FastLaneSession session) {
  earliest_expiry_ = std::min(earliest_expiry_, session.expires_at);
  const FastLaneSessionId id = session.session_id;
  sessions_.insert_or_assign(id, std::move(session));
}

void FastLaneTable::remove_expired(FastLaneTime now) {
  if (now < earliest_expiry_) return;
  erase_where(sessions_, [&](const FastLaneSession& s) { return s.expires_at <= now; });
  earliest_expiry_ = FastLaneTime::max();
  for (const auto& [id, session] : sessions_) earliest_expiry_ = std::min(earliest_expiry_, session.expires_at);
}

FastLaneSession* FastLaneTable::find(const FastLaneSessionId& id) {
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::size_t FastLaneTable::remove_by_owner(std::string_view owner_token) {
  return erase_where(sessions_, [&](const FastLaneSession& s) { return s.owner_token == owner_token; });
}

std::size_t FastLaneTable::remove_by_connection(std::string_view connection_key) {
  return erase_where(sessions_, [&](const FastLaneSession& s) { return s.connection_key == connection_key; });
}

Result<FastLaneOffer> open_fast_lane_session(SharedFastLaneTable& table, std::string_view owner_token,
                                             std::string_view connection_key, std::uint16_t port, FastLaneTime now) {
  FastLaneSessionId id{};
  FastLaneKey key{};
  FastLaneNoncePrefix prefix{};
  fill_random(id);
  fill_random(key);
  fill_random(prefix);
  FastLaneSession session =
      make_fast_lane_session(id, key, prefix, std::string(owner_token), std::string(connection_key),
                             now + std::chrono::seconds(kFastLaneSessionSeconds));
  {
    auto guard = table.lock();
    if (!guard) return fail(guard.error());
    (*guard)->remove_expired(now);
    (*guard)->insert(std::move(session));
  }
  FastLaneOffer offer;
  offer.session_id = base64_encode(id);
  offer.key = base64_encode(key);
  offer.nonce_prefix = base64_encode(prefix);
  offer.port = port;
  return offer;
}

Status drop_fast_lane_sessions_of_device(SharedFastLaneTable& table, std::string_view owner_token) {
  return table.with([&](FastLaneTable& t) { t.remove_by_owner(owner_token); });
}

Status drop_fast_lane_sessions_of_connection(SharedFastLaneTable& table, std::string_view connection_key) {
  return table.with([&](FastLaneTable& t) { t.remove_by_connection(connection_key); });
}

nlohmann::json serialize_fast_lane_offer(const FastLaneOffer& offer) {
  return {{"sessionId", offer.session_id},
          {"key", offer.key},
          {"noncePrefix", offer.nonce_prefix},
          {"port", offer.port},
          {"expiresInSeconds", offer.expires_in_seconds},
          {"protocol", offer.protocol}};
}

nlohmann::json serialize_usb_fast_lane_offer(const FastLaneOffer& offer) { return serialize_fast_lane_offer(offer); }

nlohmann::json transport_ready_message(std::string_view reliable, const FastLaneOffer& offer) {
  const nlohmann::json fast_lane =
      reliable == kReliableCable ? serialize_usb_fast_lane_offer(offer) : serialize_fast_lane_offer(offer);
  return {{"type", "transport.ready"}, {"reliable", reliable}, {"fastLane", fast_lane}};
}

Result<nlohmann::json> send_usb_transport_ready(SharedFastLaneTable& table, std::string_view owner_token,
                                                std::string_view connection_key, std::uint16_t port, FastLaneTime now) {
  auto offer = open_fast_lane_session(table, owner_token, connection_key, port, now);
  if (!offer) return fail(offer.error());
  return transport_ready_message(kReliableCable, *offer);
}

std::string new_websocket_connection_key() { return new_uuid_v4_simple(); }

std::string new_cable_connection_key() { return "cable-" + new_uuid_v4(); }

bool fast_lane_offer_due(FastLaneTime last_offer_sent, FastLaneTime now) {
  return now - last_offer_sent >= std::chrono::seconds(kFastLaneRenewalSeconds);
}

}  // namespace korvanet::security
