#include "second_screen/second_screen_subsystem.hpp"

#include "hub/second_screen_touch.hpp"
#include "second_screen/display_messages.hpp"
#include "second_screen/session_manager.hpp"
#include "second_screen/session_records.hpp"
#include "second_screen/start_mode.hpp"
#include "second_screen/touch_input.hpp"

namespace korvanet::second_screen {

namespace {

// The program's stop lets go of every button a device's touch holds: headless mode leaves its
// sessions running to the end, and a drag must not outlive the program.
class HeldTouchRelease final : public server::OwnedWorker {
 public:
  void stop() override { release_held_touches(); }
  void join() override {}
};

}  // namespace

void install_second_screen(const server::AppState& state) {
  set_video_broadcaster(binary_route_video_sink(state));
  state.subsystems->own(std::make_shared<HeldTouchRelease>());
}

void add_second_screen_services(server::SecondScreenSessionServices& services) {
  services.handle_touch_input = [](const std::string& token, const nlohmann::json& message) {
    handle_touch_input(token, message);
  };
  services.stop_second_screen_session = [](const std::string& token) {
    return stop_second_screen_session(token).has_value();
  };
  services.broadcast_display_status = broadcast_display_status;
}

std::shared_ptr<const server::DeviceObserver> second_screen_release() { return second_screen_cable_release(); }

void install_second_screen_message_handlers(server::Dispatcher& dispatcher) {
  dispatcher.install("touch.input", [](server::HandlerContext context) -> boost::asio::awaitable<void> {
    server::handle_touch_input(context.app_state, context.token, context.message);
    co_return;
  });
  install_display_message_handlers(dispatcher);
}

void add_second_screen_commands(bridge::CommandBodies& bodies) {
  add_display_commands(bodies);
  bodies.set("second_screen_start_mode", bridge::SyncBody([](const bridge::CallContext&) -> bridge::Answer {
               return nlohmann::ordered_json(load_second_screen_start_mode());
             }));
  bodies.set("set_second_screen_start_mode", bridge::SyncBody([](const bridge::CallContext& call) -> bridge::Answer {
               if (auto saved = save_second_screen_start_mode(call.text("mode")); !saved) return fail(saved.error());
               return nlohmann::ordered_json(nullptr);
             }));
}

}  // namespace korvanet::second_screen
