#include "security/pairing_window.hpp"

#include "common/random.hpp"

namespace korvanet::security {

PendingPairing open_pairing_window(std::optional<PendingPairing>& slot, const PairingWindowFacts& facts) {
  PendingPairing window;
  window.pin = std::to_string(random_uniform(100000, 999999));
  window.id = new_uuid_v4();
  window.desktop_id = facts.desktop_id;
  window.desktop_name = facts.desktop_name;
  window.pair_url = "http://" + facts.primary_lan_address + ":4177/pair";
  window.expires_at = utc_timestamp_after(kPairingWindowSeconds);
  slot = window;
  return window;
}

std::optional<PendingPairing> take_pending_pairing(std::optional<PendingPairing>& slot, std::int64_t now_millis) {
  if (!slot) return std::nullopt;
  const std::int64_t expiry = std::max<std::int64_t>(0, parse_rfc3339_millis(slot->expires_at).value_or(0));
  if (now_millis < expiry) return slot;
  slot.reset();
  return std::nullopt;
}

nlohmann::ordered_json pairing_info_json(const PendingPairing& w) {
  return {{"id", w.id},
          {"pin", w.pin},
          {"desktopId", w.desktop_id},
          {"desktopName", w.desktop_name},
          {"pairUrl", w.pair_url},
          {"expiresAt", w.expires_at}};
}

}  // namespace korvanet::security
