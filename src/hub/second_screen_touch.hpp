// Touches for a device's second-screen session, from the device message dispatcher and the
// encrypted fast lane.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "hub/companion_state.hpp"

namespace korvanet::server {

// Applies a "touch.input" message to the second-screen session of the device; a device without
// a session is ignored. Callers do not examine the outcome.
void handle_touch_input(const AppState& state, const std::string& token, const nlohmann::json& message);

}  // namespace korvanet::server
