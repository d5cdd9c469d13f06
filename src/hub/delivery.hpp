// Which device broadcast messages a device connection passes on, and the snapshot message.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/broadcast.hpp"
#include "common/result.hpp"
#include "hub/companion_state.hpp"
#include "hub/device_broadcast.hpp"

namespace korvanet::server {

// {"state":<snapshot>,"type":"state.snapshot"}
Result<std::string> state_snapshot_message(const AppState& state);

// At least one key, and every key "music", "lyrics" or "system".
bool has_only_live_parts(const nlohmann::json& state_object);

// What the delivery filter knows of one connected device, read once when its session starts.
struct DeliveryTarget {
  std::string token;
  bool paired = false;   // false for an unknown token, and once the device's revocation is seen
  bool desktop = false;  // its platform is "desktop"
};

// One registry look-up ("state lock").
Result<DeliveryTarget> delivery_target(const AppState& state, const std::string& token);

// The delivery filter: the session hooks' vetoes (a user's consent), "desktopOnly", "targetToken",
// still paired, and the trackpad-mode rules for patches. Only vetoed kinds and patches take a
// lock; errors are the poisoned-lock texts.
Result<bool> should_deliver(const AppState& state, const DeliveryTarget& device, const Envelope& envelope);
// Same for a text and a token looked up now.
Result<bool> should_deliver_to_device(const AppState& state, const std::string& token, std::string_view text);

// Whether a session's device has been revoked, from the revocation broadcast: a look-up in the
// registry only when the watch fell behind it.
class RevocationWatch {
 public:
  RevocationWatch(std::string token, BroadcastReceiver<std::string> revocations, bool paired)
      : token_(std::move(token)), revocations_(std::move(revocations)), paired_(paired) {}
  // Subscribes, then looks the token up once.
  static Result<RevocationWatch> start(const AppState& state, const std::string& token);

  Result<bool> paired(const AppState& state);

 private:
  std::string token_;
  BroadcastReceiver<std::string> revocations_;
  bool paired_;
};

}  // namespace korvanet::server
