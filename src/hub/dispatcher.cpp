#include "hub/dispatcher.hpp"

#include "common/diagnostics.hpp"
#include "hub/delivery.hpp"

namespace korvanet::server {

std::optional<std::size_t> device_message_type_index(std::string_view type) {
  for (std::size_t i = 0; i < kDeviceMessageTypes.size(); ++i) {
    if (kDeviceMessageTypes[i] == type) return i;
  }
  return std::nullopt;
}

void Dispatcher::install(std::string_view type, MessageHandler handler) {
  const auto index = device_message_type_index(type);
  if (!index) fatal("no such device message type: " + std::string(type));
  handlers_[*index] = std::move(handler);
}

nlohmann::json device_error(std::string_view code, std::string_view message, const std::string& target_token) {
  return {{"type", "error"}, {"code", code}, {"message", message}, {"targetToken", target_token}};
}

boost::asio::awaitable<void> handle_device_message(DeviceMessageContext context) {
  const auto& app = context.app_state;
  auto paired = context.revocation
                    ? context.revocation->paired(app)
                    : app.state->with([&](ServerState& s) { return s.paired_devices.contains(context.token); });
  if (!paired) {
    log_line(paired.error());
    co_return;
  }
  if (!*paired) co_return;  // revoked since the session started: dropped silently

  const auto message = strict_json::parse_device_message(context.text);
  if (message.is_discarded()) {
    broadcast_message(app, device_error("bad_message", "Message must be JSON", context.token));
    co_return;
  }
  const auto unsupported = [&] {
    broadcast_message(app, device_error("unknown_message", "Unsupported message type", context.token));
  };
  const auto type = message.is_object() ? message.find("type") : message.end();
  if (!message.is_object() || type == message.end() || !type->is_string()) {
    unsupported();
    co_return;
  }
  const auto& name = type->get_ref<const std::string&>();
  const auto index = device_message_type_index(name);
  if (!index) {
    unsupported();
    co_return;
  }
  if (name == "touch.input" && !context.from_cable) co_return;
  if (name == "display.usb.request" && context.from_cable) {
    unsupported();
    co_return;
  }
  if (name == "device.heartbeat") co_return;  // keeps the session alive; nothing to do
  if (!app.dispatcher || !app.dispatcher->handler(*index)) {
    unsupported();
    co_return;
  }
  // The state keeps the dispatcher alive while the handler runs.
  co_await app.dispatcher->handler (*index)(HandlerContext{message, context.token, context.from_cable, app});
}

}  // namespace korvanet::server
