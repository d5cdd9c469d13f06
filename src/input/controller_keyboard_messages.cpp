#include "input/controller_keyboard_messages.hpp"

#include <exception>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "hub/dispatcher.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/gamepad.hpp"
#include "input/input_release.hpp"
#include "input/input_subsystem.hpp"
#include "input/remote_keyboard.hpp"

namespace korvanet::input {

namespace {

using server::HandlerContext;

boost::asio::awaitable<void> on_keyboard_event(HandlerContext context) {
  Status handled = server::mark_trackpad_activity(context.app_state);
  // The device's token stays with the session: the keyboard is handed the message alone.
  if (handled) handled = handle_remote_keyboard_event(input_handles(context.app_state).keyboard, context.message);
  if (!handled) log_line("[sablecrest] keyboard.event failed: " + handled.error());
  co_return;
}

boost::asio::awaitable<void> on_gamepad_state(HandlerContext context) {
  if (auto applied = apply_gamepad_state(input_handles(context.app_state).gamepad, context.message, context.token);
      !applied) {
    log_line("[sablecrest] gamepad.state failed: " + applied.error());
  }
  co_return;
}

boost::asio::awaitable<void> on_gamepad_mode(HandlerContext context) {
  const auto active = context.message.find("active");
  const bool requested = active != context.message.end() && active->is_boolean() && active->get<bool>();
  const server::AppState state = context.app_state;
  const std::string token = context.token;
  if (!requested) {
    release_gamepad_owner(input_handles(state).gamepad, token);
    server::broadcast_message(state, gamepad_status_message(token, false, {}));
    co_return;
  }
  Status outcome;
  try {
    auto activation = server::run_blocking(
        [worker = input_handles(state).gamepad, token] { return activate_gamepad(worker, token); });
    outcome = co_await std::move(activation);
  } catch (const std::exception& e) {
    outcome = fail(std::string("virtual controller task failed: ") + e.what());
  }
  server::broadcast_message(state, gamepad_status_message(token, true, outcome));
}

}  // namespace

nlohmann::json gamepad_status_message(const std::string& token, bool requested, const Status& outcome) {
  const bool available = outcome.has_value();
  return {{"type", "gamepad.status"},
          {"targetToken", token},
          {"active", requested && available},
          {"available", available},
          {"message", available ? nlohmann::json(nullptr) : nlohmann::json(outcome.error())}};
}

void install_controller_keyboard_message_handlers(server::Dispatcher& dispatcher) {
  dispatcher.install("keyboard.event", on_keyboard_event);
  dispatcher.install("gamepad.state", on_gamepad_state);
  dispatcher.install("gamepad.mode", on_gamepad_mode);
}

}  // namespace korvanet::input
