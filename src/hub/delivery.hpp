// Which broadcast texts a device connection passes on, and the snapshot message.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::server {

// {"state":<snapshot>,"type":"state.snapshot"}
Result<std::string> state_snapshot_message(const AppState& state);

// At least one key, and every key "music", "lyrics" or "system".
bool has_only_live_parts(const nlohmann::json& state_object);

// The delivery filter: consent for clipboard texts, "desktopOnly", "targetToken", still paired,
// and the trackpad-mode rules for patches. Errors are the poisoned-lock texts.
Result<bool> should_deliver_to_device(const AppState& state, const std::string& token, std::string_view text);

}  // namespace korvanet::server
