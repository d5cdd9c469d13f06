// The encrypted UDP fast lane: the server-wide table of offered sessions and the offers that
// carry their keys to devices over an already authenticated, confidential connection (the secure
// WebSocket or an Android cable session).
//
// A session lives until the first of: 1800 seconds after its offer, the end of the connection it
// was offered on, or the revocation of its device. Nothing of it is stored; a restart invalidates
// every offer.
//
// Locking: the table sits behind "fast lane lock" (Guarded<FastLaneTable>("fast lane")). It is
// taken for one insert or removal and for the whole check of one datagram, never across a wait;
// random values and Base64 texts are made outside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace korvanet::security {

using FastLaneClock = std::chrono::steady_clock;
using FastLaneTime = FastLaneClock::time_point;

inline constexpr std::uint32_t kFastLaneSessionSeconds = 1800;
// A connection gets a new offer this often, so the next session is there 300 seconds before the
// previous one expires.
inline constexpr std::uint32_t kFastLaneRenewalSeconds = 1500;
inline constexpr std::string_view kFastLaneProtocol = "SBT3-AES256-GCM+SBT4-AES256-CBC-HMAC-SHA256";
// The fast lane listens on the main port plus this.
inline constexpr std::uint16_t kFastLanePortOffset = 4;

using FastLaneSessionId = std::array<std::uint8_t, 16>;
using FastLaneKey = std::array<std::uint8_t, 32>;
using FastLaneNoncePrefix = std::array<std::uint8_t, 4>;

// Replay state of one kind class: `highest` is the highest counter accepted so far; bit i of
// `seen` set means counter highest - i was accepted.
struct ReplayWindow {
  std::uint64_t highest = 0;
  std::uint64_t seen = 0;
};

struct FastLaneSession {
  FastLaneSessionId session_id{};
  std::string owner_token;     // bearer token of the device the offer went to
  std::string connection_key;  // the connection the offer was made on
  FastLaneTime expires_at{};
  FastLaneKey session_key{};
  FastLaneNoncePrefix nonce_prefix{};
  ReplayWindow trackpad_window;  // kinds 1, 2, 3, 7
  ReplayWindow gamepad_window;   // kind 8
  ReplayWindow touch_window;     // kind 9
  // Derived once from session_key for the "SBT4" suite (see fast_lane_datagram.hpp).
  FastLaneKey authentication_key{};
  FastLaneKey encryption_key{};
};

// A session with all replay windows zero and its "SBT4" keys derived.
FastLaneSession make_fast_lane_session(const FastLaneSessionId& id, const FastLaneKey& session_key,
                                       const FastLaneNoncePrefix& nonce_prefix, std::string owner_token,
                                       std::string connection_key, FastLaneTime expires_at);

class FastLaneTable {
 public:
  // Replaces an entry with the same id (128 random bits make that practically impossible).
  void insert(FastLaneSession session);
  // Removes every session whose expiry is not later than `now`.
  void remove_expired(FastLaneTime now);
  FastLaneSession* find(const FastLaneSessionId& id);
  std::size_t remove_by_owner(std::string_view owner_token);
  std::size_t remove_by_connection(std::string_view connection_key);
  std::size_t size() const { return sessions_.size(); }

 private:
  std::map<FastLaneSessionId, FastLaneSession> sessions_;
  // No session expires before this; lets the per-datagram purge skip the scan. It may lag behind
  // (too early) after removals, which only costs one extra scan.
  FastLaneTime earliest_expiry_ = FastLaneTime::max();
};

using SharedFastLaneTable = Guarded<FastLaneTable>;

// The "fastLane" member of "transport.ready".
struct FastLaneOffer {
  std::string session_id;    // Base64 of 16 bytes, 24 characters
  std::string key;           // Base64 of 32 bytes, 44 characters
  std::string nonce_prefix;  // Base64 of 4 bytes, 8 characters
  std::uint16_t port = 0;    // the bound fast-lane port (main port + 4)
  std::uint32_t expires_in_seconds = kFastLaneSessionSeconds;
  std::string protocol{kFastLaneProtocol};
};

// Opens a new session for the device `owner_token` on the connection `connection_key` and returns
// its offer; `port` is the fast-lane port the server bound. Fails only on a poisoned lock.
Result<FastLaneOffer> open_fast_lane_session(SharedFastLaneTable& table, std::string_view owner_token,
                                             std::string_view connection_key, std::uint16_t port,
                                             FastLaneTime now = FastLaneClock::now());

// Revocation and computer-pairing reset: every session of the device, whatever its connection.
Status drop_fast_lane_sessions_of_device(SharedFastLaneTable& table, std::string_view owner_token);
// End of a WebSocket or cable session: every session offered on that connection.
Status drop_fast_lane_sessions_of_connection(SharedFastLaneTable& table, std::string_view connection_key);

// The six members of the offer; the WebSocket and cable forms are the same.
nlohmann::json serialize_fast_lane_offer(const FastLaneOffer& offer);
nlohmann::json serialize_usb_fast_lane_offer(const FastLaneOffer& offer);

// {"type": "transport.ready", "reliable": reliable, "fastLane": offer}; reliable is
// kReliableSecureWebSocket or kReliableCable.
inline constexpr std::string_view kReliableSecureWebSocket = "wss-pinned";
inline constexpr std::string_view kReliableCable = "usb";
nlohmann::json transport_ready_message(std::string_view reliable, const FastLaneOffer& offer);

// The cable session's "transport.ready": opens a session for the device and connection and
// returns the whole message (reliable "usb").
Result<nlohmann::json> send_usb_transport_ready(SharedFastLaneTable& table, std::string_view owner_token,
                                                std::string_view connection_key, std::uint16_t port,
                                                FastLaneTime now = FastLaneClock::now());

// Connection keys: a secure WebSocket session's is 32 lowercase hex digits (a UUID without
// hyphens); a cable session's is "cable-" and a hyphenated UUID.
std::string new_websocket_connection_key();
std::string new_cable_connection_key();

// The cable session's 2-second tick: true once kFastLaneRenewalSeconds have passed since the last
// offer's send completed.
bool fast_lane_offer_due(FastLaneTime last_offer_sent, FastLaneTime now);

}  // namespace korvanet::security
