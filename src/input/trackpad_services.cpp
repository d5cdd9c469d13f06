#include "input/trackpad_services.hpp"

#include "common/diagnostics.hpp"
#include "hub/trackpad_activity.hpp"
#include "input/input_subsystem.hpp"
#include "input/trackpad_event.hpp"
#include "input/trackpad_input_route.hpp"
#include "input/trackpad_mode.hpp"
#include "input/trackpad_udp_listener.hpp"
#include "net/udp/socket_address.hpp"

namespace korvanet::input {

boost::asio::awaitable<void> handle_trackpad_mode_message(server::HandlerContext context) {
  const auto active = context.message.find("active");
  const bool on = active != context.message.end() && active->is_boolean() && active->get<bool>();
  if (auto set = set_trackpad_mode(context.app_state, context.token, on); !set) log_line(set.error());
  co_return;
}

boost::asio::awaitable<void> handle_trackpad_event_message(server::HandlerContext context) {
  Status queued = server::mark_trackpad_activity(context.app_state);
  if (queued) queued = queue_trackpad_event(input_handles(context.app_state).trackpad, context.message, context.token);
  if (!queued) log_line("[sablecrest] trackpad.event failed: " + queued.error());
  co_return;
}

void install_trackpad_message_handlers(server::Dispatcher& dispatcher) {
  dispatcher.install("trackpad.mode", handle_trackpad_mode_message);
  dispatcher.install("trackpad.event", handle_trackpad_event_message);
}

void install_trackpad_services(server::ServerServices& services) {
  services.add_routes(add_trackpad_input_route);
  services.set_task(server::kTrackpadDatagramTask, [](const server::ServerStartInfo& start) {
    return run_trackpad_udp_listener(start.app, server::trackpad_udp_address(start.listen_address));
  });
}

}  // namespace korvanet::input
