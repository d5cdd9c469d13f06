#include "hub/dispatcher.hpp"

#include <mutex>
#include <shared_mutex>

#include "common/diagnostics.hpp"
#include "hub/delivery.hpp"

namespace korvanet::server {

namespace {

struct HandlerTable {
  std::shared_mutex mutex;
  std::array<MessageHandler, kDeviceMessageTypes.size()> handlers;
};

HandlerTable& table() {
  static HandlerTable t;
  return t;
}

MessageHandler handler_for(std::size_t index) {
  std::shared_lock lock(table().mutex);
  return table().handlers[index];
}

}  // namespace

std::optional<std::size_t> device_message_type_index(std::string_view type) {
  for (std::size_t i = 0; i < kDeviceMessageTypes.size(); ++i) {
    if (kDeviceMessageTypes[i] == type) return i;
  }
  return std::nullopt;
}

void install_message_handler(std::string_view type, MessageHandler handler) {
  const auto index = device_message_type_index(type);
  if (!index) fatal("no such device message type: " + std::string(type));
  std::unique_lock lock(table().mutex);
  table().handlers[*index] = std::move(handler);
}

void clear_message_handlers() {
  std::unique_lock lock(table().mutex);
  for (auto& h : table().handlers) h = nullptr;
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

  const auto message = nlohmann::json::parse(context.text, nullptr, false);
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
  auto handler = handler_for(*index);
  if (!handler) {
    unsupported();
    co_return;
  }
  co_await handler(HandlerContext{message, context.token, context.from_cable, app});
}

}  // namespace korvanet::server
