#include "security/pairing_confirmation.hpp"

#include <algorithm>

#include "common/json/dom.hpp"
#include "security/pairing_limits.hpp"

namespace korvanet::security {

namespace {

constexpr std::string_view kTarget = "struct ConfirmPairingRequest with 5 elements";

Result<ConfirmPairingRequest> read_array_form(const nlohmann::json& body) {
  if (body.size() != 5) {
    return fail("invalid length " + std::to_string(body.size()) + ", expected " + std::string(kTarget));
  }
  ConfirmPairingRequest r;
  auto pin = strict_json::strict_string(body[0]);
  if (!pin) return fail(pin.error());
  r.pin = std::move(*pin);
  std::optional<std::string>* optional_members[] = {&r.session_id, &r.request_id, &r.name, &r.platform};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = strict_json::strict_optional_string(body[i + 1]);
    if (!value) return fail(value.error());
    *optional_members[i] = std::move(*value);
  }
  return r;
}

Result<ConfirmPairingRequest> read_fields(const nlohmann::json& body) {
  if (body.is_array()) return read_array_form(body);
  if (!body.is_object()) {
    return fail("invalid type: " + strict_json::describe(body) + ", expected struct ConfirmPairingRequest");
  }
  strict_json::StrictObject object(body);
  ConfirmPairingRequest r;
  auto pin = object.string("pin");
  if (!pin) return fail(pin.error());
  r.pin = std::move(*pin);
  const std::pair<std::string_view, std::optional<std::string>*> optional_members[] = {
      {"sessionId", &r.session_id}, {"requestId", &r.request_id}, {"name", &r.name}, {"platform", &r.platform}};
  for (const auto& [key, member] : optional_members) {
    auto value = object.optional_string(key);
    if (!value) return fail(value.error());
    *member = std::move(*value);
  }
  return r;
}

}  // namespace

Result<ConfirmPairingRequest> read_confirm_pairing_request(const nlohmann::json& body) {
  auto request = read_fields(body);
  // "desktop" marks the desktop UI's own entry, which receives desktop-only messages and cannot
  // be revoked; no paired device may claim it.
  if (request && request->platform == "desktop") return fail("platform `desktop` is reserved for the desktop UI");
  // Both are stored, snapshotted and sent to every device: an outsider must not make them huge.
  if (request && request->name && request->name->size() > kMaxDeviceNameBytes)
    return fail("name longer than " + std::to_string(kMaxDeviceNameBytes) + " bytes");
  if (request && request->platform && request->platform->size() > kMaxDevicePlatformBytes)
    return fail("platform longer than " + std::to_string(kMaxDevicePlatformBytes) + " bytes");
  return request;
}

bool is_valid_request_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

void record_failed_attempt(PairingAttempts& attempts, const std::string& peer_ip, SteadyClock::time_point now,
                           std::size_t capacity) {
  auto it = attempts.find(peer_ip);
  if (it == attempts.end()) {
    // Bounded: the record whose counting began first goes (addresses that never came back).
    while (capacity > 0 && attempts.size() >= capacity) {
      auto oldest = std::min_element(attempts.begin(), attempts.end(), [](const auto& l, const auto& r) {
        return l.second.window_start < r.second.window_start;
      });
      attempts.erase(oldest);
    }
    it = attempts.emplace(peer_ip, PairingAttemptRecord{now, std::nullopt, 0}).first;
  }
  PairingAttemptRecord& record = it->second;
  if (now - record.window_start > kAttemptWindow) {
    record.failures = 0;
    record.window_start = now;
  }
  if (record.failures < 255) ++record.failures;
  if (record.failures >= kMaxFailedPins) record.blocked_until = now + kAttemptBlock;
}

std::optional<std::uint64_t> blocked_retry_after(PairingAttempts& attempts, const std::string& peer_ip,
                                                 SteadyClock::time_point now) {
  auto it = attempts.find(peer_ip);
  if (it == attempts.end() || !it->second.blocked_until) return std::nullopt;
  if (now < *it->second.blocked_until) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*it->second.blocked_until - now);
    return static_cast<std::uint64_t>(left.count()) + 1;
  }
  attempts.erase(it);
  return std::nullopt;
}

bool count_window_wrong_pin(WindowWrongPins& record, const std::string& window_id) {
  if (record.window_id != window_id) record = {window_id, 0};
  if (record.count >= kMaxWrongPinsPerWindow) return false;  // already ended
  return ++record.count == kMaxWrongPinsPerWindow;
}

void drop_expired_replays(PairingReplayCache& cache, SteadyClock::time_point now) {
  std::erase_if(cache, [&](const auto& item) { return item.second.expiry <= now; });
}

void drop_replays_of_token(PairingReplayCache& cache, const std::string& token) {
  std::erase_if(cache, [&](const auto& item) { return item.second.token == token; });
}

}  // namespace korvanet::security
