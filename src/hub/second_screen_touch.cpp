#include "hub/second_screen_touch.hpp"

namespace korvanet::server {

// No second-screen session can be opened in this build, so no touch has a session to go to.
void handle_touch_input(const AppState&, const std::string&, const nlohmann::json&) {}

}  // namespace korvanet::server
