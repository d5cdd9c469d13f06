// The device message dispatcher: every JSON text a device sends (over the LAN WebSocket or a cable)
// is checked and routed by its "type" to the handler of its family.
//
// The dispatcher is an instance: the composition root builds it, each family installs its handlers
// into it, and it is then shared read-only through `AppState::dispatcher` before any session runs,
// so a message needs no lock to find its handler. A type without an installed handler is answered
// as an unsupported type.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json/device_message.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::server {

// The 31 message types, in one fixed table.
inline constexpr std::array<std::string_view, 31> kDeviceMessageTypes = {"touch.input",
                                                                         "computer.key",
                                                                         "gamepad.mode",
                                                                         "client.hello",
                                                                         "button.invoke",
                                                                         "media.control",
                                                                         "trackpad.mode",
                                                                         "gamepad.state",
                                                                         "camera.status",
                                                                         "trackpad.event",
                                                                         "keyboard.event",
                                                                         "computer.media",
                                                                         "computer.peers",
                                                                         "computer.route",
                                                                         "display.status",
                                                                         "computer.button",
                                                                         "computer.scroll",
                                                                         "computer.layout",
                                                                         "display.control",
                                                                         "deck.page.select",
                                                                         "computer.pointer",
                                                                         "computer.gesture",
                                                                         "clipboard.update",
                                                                         "device.heartbeat",
                                                                         "display.usb.request",
                                                                         "camera.audio.status",
                                                                         "blackberry.media.get",
                                                                         "camera.audio.request",
                                                                         "computer.displays.get",
                                                                         "computer.control.release",
                                                                         "computer.control.takeover"};

// The index of `type` in the table, by exact comparison.
std::optional<std::size_t> device_message_type_index(std::string_view type);

class RevocationWatch;

struct DeviceMessageContext {
  AppState app_state;
  std::string token;
  std::string text;
  bool from_cable = false;
  // The session's revocation watch; without one, the registry is asked.
  RevocationWatch* revocation = nullptr;
};

// What a handler gets: the parsed message (an object), the sender, the transport.
struct HandlerContext {
  const nlohmann::json& message;
  const std::string& token;
  bool from_cable;
  const AppState& app_state;
};

using MessageHandler = std::function<boost::asio::awaitable<void>(HandlerContext)>;

class Dispatcher {
 public:
  // Installs (or replaces) the handler of one type; `type` must be in the table. Only while the
  // dispatcher is being built: once shared it is never changed.
  void install(std::string_view type, MessageHandler handler);
  // The handler of the table entry `index`; empty when none was installed.
  const MessageHandler& handler(std::size_t index) const { return handlers_[index]; }

 private:
  std::array<MessageHandler, kDeviceMessageTypes.size()> handlers_;
};

// {"type":"error","code":code,"message":message,"targetToken":token}
nlohmann::json device_error(std::string_view code, std::string_view message, const std::string& target_token);

// Handles one message with the state's dispatcher (none: every type is unsupported); the caller
// awaits it before it takes the session's next message.
boost::asio::awaitable<void> handle_device_message(DeviceMessageContext context);

}  // namespace korvanet::server
