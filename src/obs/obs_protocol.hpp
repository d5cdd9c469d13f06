// The messages the OBS client writes and reads, apart from the connection: Identify for a Hello,
// the request of each command, and the handling of one message of an identified connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hub/companion_state.hpp"
#include "obs/obs_commands.hpp"

namespace korvanet::obs {

// Event subscriptions: General (1), Scenes (4), Inputs (8), Outputs (64), SceneItems (128).
inline constexpr unsigned kObsEventSubscriptions = 205;

// The Identify text for a Hello text, or none when the text is no Hello (not JSON, not an
// object, "op" not the unsigned integer 0). Authentication is answered when the Hello's "d" has
// an "authentication" member, from `password` (empty when none is set) and the challenge and salt
// it carries (empty when missing or not texts).
std::optional<std::string> identify_for_hello(std::string_view text, const std::optional<std::string>& password);

// True for an Identified text: a JSON object whose "op" is the unsigned integer 2.
bool is_identified(std::string_view text);

// The three status requests sent once identified, in their order.
std::string record_status_request();
std::string stream_status_request();
std::string current_scene_request();

// The request of a command (not a ConfigUpdate, which has none); fresh identifiers each time.
std::optional<std::string> command_request(const ObsCommand& command);

// Handles one text of an identified connection: events and status answers go to the OBS state
// setters; an answer in a source toggle's chain gives the chain's next request. Malformed or
// unknown messages change nothing.
std::optional<std::string> handle_obs_message(const server::AppState& state, std::string_view text);

}  // namespace korvanet::obs
