#include "hub/second_screen_touch.hpp"

#include "hub/extensions.hpp"

namespace korvanet::server {

void handle_touch_input(const AppState& state, const std::string& token, const nlohmann::json& message) {
  if (!state.extensions) return;
  const auto& second_screen = state.extensions->second_screen;
  if (second_screen.handle_touch_input) second_screen.handle_touch_input(token, message);
}

}  // namespace korvanet::server
