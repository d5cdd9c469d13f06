// The device messages of the remote keyboard and the virtual controller: "keyboard.event",
// "gamepad.state" and "gamepad.mode" (answered with "gamepad.status").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "hub/dispatcher.hpp"

namespace korvanet::input {

// Installs the three handlers into the device message dispatcher.
void install_controller_keyboard_message_handlers(server::Dispatcher& dispatcher);

// {"type": "gamepad.status", "targetToken", "active", "available", "message"} for the outcome of
// an activation (`requested` true) or a switch-off.
nlohmann::json gamepad_status_message(const std::string& token, bool requested, const Status& outcome);

}  // namespace korvanet::input
