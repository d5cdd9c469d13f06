// How the next second-screen session starts: "extended" (the device becomes another monitor) or
// "mirror" (it shows the primary monitor), kept as one JSON string in "second-screen-mode.json"
// of the configuration directory. Read afresh at every start; running sessions are not touched.
#pragma once

#include <string>

#include "common/result.hpp"

namespace korvanet::second_screen {

// "extended" unless the file holds exactly the JSON string "mirror"; never fails.
std::string load_second_screen_start_mode();

// Stores "extended" or "mirror", replacing the file whole so a failed write keeps the earlier mode.
Status save_second_screen_start_mode(const std::string& mode);

}  // namespace korvanet::second_screen
