// What a PIN confirmation reads and what it remembers between requests: the request body, the
// failed attempts of each peer address (which block guessing) and the replayable answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "security/device.hpp"

namespace korvanet::security {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::uint8_t kMaxFailedPins = 5;
inline constexpr auto kAttemptWindow = std::chrono::seconds(300);
inline constexpr auto kAttemptBlock = std::chrono::seconds(300);
inline constexpr auto kReplayLifetime = std::chrono::seconds(600);
inline constexpr std::size_t kMaxComputerDevices = 5;
// Records kept at most; a new address beyond that pushes out the one whose counting began first.
inline constexpr std::size_t kMaxPairingAttemptRecords = 4096;

struct ConfirmPairingRequest {
  std::string pin;
  std::optional<std::string> session_id;
  std::optional<std::string> request_id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
};

// The body read strictly: an object (unknown keys skipped) or an array of exactly the five values
// in order. The error is the reason, e.g. "missing field `pin`". The platform "desktop" is refused.
Result<ConfirmPairingRequest> read_confirm_pairing_request(const nlohmann::json& body);

// 16 to 64 characters of "-", digits and ASCII letters.
bool is_valid_request_id(std::string_view id);

struct PairingAttemptRecord {
  SteadyClock::time_point window_start;
  std::optional<SteadyClock::time_point> blocked_until;
  std::uint8_t failures = 0;  // stops at 255
};

using PairingAttempts = std::unordered_map<std::string, PairingAttemptRecord>;  // by peer IP address

// Counts one wrong PIN: a count older than the counting window starts again, the fifth failure
// within it blocks the address.
void record_failed_attempt(PairingAttempts& attempts, const std::string& peer_ip, SteadyClock::time_point now,
                           std::size_t capacity = kMaxPairingAttemptRecords);

// While the address is blocked, the "retryAfterSeconds" to answer; a block that has passed is
// forgotten (the address starts afresh).
std::optional<std::uint64_t> blocked_retry_after(PairingAttempts& attempts, const std::string& peer_ip,
                                                 SteadyClock::time_point now);

struct PairingReplayEntry {
  std::string window_id;
  std::string peer_ip;
  std::string token;
  Device device;  // as first answered, so a repeat is answered byte for byte the same
  SteadyClock::time_point expiry;
};

using PairingReplayCache = std::unordered_map<std::string, PairingReplayEntry>;  // by request id

void drop_expired_replays(PairingReplayCache& cache, SteadyClock::time_point now);
void drop_replays_of_token(PairingReplayCache& cache, const std::string& token);

}  // namespace korvanet::security
