#include "companion/unbuilt_families.hpp"

#include <chrono>

#include "cable/android_transport.hpp"
#include "common/diagnostics.hpp"
#include "hub/dispatcher.hpp"

namespace korvanet::companion {

using namespace server;

namespace {

using boost::asio::awaitable;

const std::string* text_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

awaitable<void> ignore(HandlerContext) { co_return; }

// Second screen: no session can exist, so the status is always inactive and a start fails.
nlohmann::json display_answer(const std::string& token, nlohmann::json members) {
  members["type"] = "display.status";
  members["targetToken"] = token;
  return members;
}

void broadcast_display_status(const AppState& app) {
  broadcast_message(app, {{"type", "display.status"},
                          {"desktopOnly", true},
                          {"active", false},
                          {"sessions", nlohmann::json::array()},
                          {"maxDisplays", 2},
                          {"usbOnly", true}});
}

awaitable<void> display_status(HandlerContext context) {
  broadcast_message(context.app_state,
                    display_answer(context.token, {{"active", false}, {"state", nullptr}, {"usbOnly", true}}));
  co_return;
}

awaitable<void> display_control(HandlerContext context) {
  const AppState& app = context.app_state;
  if (!context.from_cable) {
    broadcast_message(app,
                      display_answer(context.token, {{"active", false},
                                                     {"error", "usb_required"},
                                                     {"message", "Second Screen supports USB connections only."}}));
    co_return;
  }
  const std::string* action = text_member(context.message, "action");
  if (action == nullptr) co_return;
  if (*action == "start") {
    const std::string failure = "Second Screen video is unavailable";
    log_line("[sablecrest] Second Screen start failed for connected USB device: " + failure);
    broadcast_message(
        app,
        display_answer(context.token, {{"active", false}, {"error", "display_start_failed"}, {"message", failure}}));
  } else if (*action == "stop") {
    broadcast_message(app, display_answer(context.token, {{"active", false}}));
    broadcast_display_status(app);
  } else if (*action == "refresh") {
    log_line("[sablecrest] Second Screen video refresh failed: Second Screen session is no longer active");
  }
  co_return;
}

awaitable<void> display_usb_request(HandlerContext context) {
  cable::request_android_accessory_for_second_screen(context.app_state);
  co_return;
}

}  // namespace

void install_unbuilt_families(Dispatcher& dispatcher) {
  dispatcher.install("display.status", display_status);
  dispatcher.install("display.control", display_control);
  dispatcher.install("display.usb.request", display_usb_request);

  // Computer links: without the link runtime every type of the family has no effect. The answer
  // to a linked computer's hello needs this desktop's display topology, which comes with them.
  for (const char* type :
       {"client.hello", "computer.key", "computer.media", "computer.button", "computer.scroll", "computer.pointer",
        "computer.gesture", "computer.peers", "computer.route", "computer.layout", "computer.displays.get",
        "computer.control.release", "computer.control.takeover"}) {
    dispatcher.install(type, ignore);
  }
}

}  // namespace korvanet::companion
