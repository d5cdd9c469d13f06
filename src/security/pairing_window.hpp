// The PIN pairing window: at most one, open for 300 seconds unless cancelled or replaced. A
// successful pairing leaves it open, so several devices can pair with one PIN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/time_text.hpp"

namespace korvanet::security {

inline constexpr std::uint64_t kPairingWindowSeconds = 300;

struct PendingPairing {
  std::string id;   // random UUID, hyphenated lowercase
  std::string pin;  // "100000".."999999"
  std::string desktop_id;
  std::string desktop_name;
  std::string pair_url;
  std::string expires_at;
};

// What the window shows about the desktop when it opens.
struct PairingWindowFacts {
  std::string desktop_id;
  std::string desktop_name;
  std::string primary_lan_address;
};

// Opens a new window in `slot`, replacing any earlier one, and returns it.
PendingPairing open_pairing_window(std::optional<PendingPairing>& slot, const PairingWindowFacts& facts);

// The window while now is strictly before its expiry; an expired (or unparsable) one is removed.
std::optional<PendingPairing> take_pending_pairing(std::optional<PendingPairing>& slot,
                                                   std::int64_t now_millis = system_now_millis());

// `PairingInfo`: the window's JSON form, its six keys in declaration order.
nlohmann::ordered_json pairing_info_json(const PendingPairing& window);

}  // namespace korvanet::security
