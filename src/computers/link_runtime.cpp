#include "computers/link_runtime.hpp"

#include <utility>

namespace korvanet::computers {

Status set_computer_broadcaster(const ComputerLinkRuntime& runtime, server::DeviceBroadcast sender) {
  return runtime.broadcaster->with([&](std::optional<server::DeviceBroadcast>& slot) { slot = std::move(sender); });
}

Status install_computer_control(const server::AppState& state, const ComputerLinkRuntime& runtime) {
  if (auto set = set_computer_broadcaster(runtime, state.device_broadcast); !set) return set;
  auto copy = std::make_shared<ComputerLinkRuntime>(runtime);
  return state.computer_control->with([&](std::shared_ptr<ComputerLinkRuntime>& slot) { slot = std::move(copy); });
}

bool send_to_device_token(const ComputerLinkRuntime& runtime, const std::string& device_token, nlohmann::json message) {
  std::optional<server::DeviceBroadcast> sender;
  if (auto copied = runtime.broadcaster->with([&](std::optional<server::DeviceBroadcast>& slot) { sender = slot; });
      !copied || !sender) {
    return false;
  }
  if (!message.is_object()) return false;
  message["targetToken"] = device_token;
  // The device broadcast delivers an addressed text only to a session of that device, so this
  // is false when that device has no session listening.
  return sender->send(message) > 0;
}

bool send_envelope_to_device_token(const ComputerLinkRuntime& runtime, server::Envelope envelope) {
  std::optional<server::DeviceBroadcast> sender;
  if (auto copied = runtime.broadcaster->with([&](std::optional<server::DeviceBroadcast>& slot) { sender = slot; });
      !copied || !sender) {
    return false;
  }
  return sender->send(std::move(envelope)) > 0;
}

std::optional<DisplayTopology> linked_computer_topology(const ComputerLinkRuntime& runtime, std::string_view id) {
  const std::string key(id);
  std::optional<DisplayTopology> found;
  auto inbound = runtime.inbound->with([&](const std::unordered_map<std::string, InboundComputer>& map) {
    if (auto it = map.find(key); it != map.end()) found = it->second.topology;
  });
  if (!inbound) return std::nullopt;
  if (found) return found;

  auto sessions = runtime.sessions->with([&](const std::unordered_map<std::string, ComputerSession>& map) {
    auto it = map.find(key);
    if (it == map.end() || !it->second.connected->load()) return;
    // A poisoned slot only passes this session over.
    (void)it->second.display->with([&](const std::optional<DisplayTopology>& slot) { found = slot; });
  });
  if (!sessions) return std::nullopt;
  if (found) return found;

  auto relay = runtime.relay->with([&](const std::unordered_map<std::string, ComputerRoute>& map) {
    if (auto it = map.find(key); it != map.end()) found = it->second.topology;
  });
  if (!relay) return std::nullopt;
  return found;
}

// Least form until cursor sharing lands: nothing is applied.
Status apply_remote_computer_input(const ComputerLinkRuntime&, const std::string&, const std::string&,
                                   const nlohmann::json&) {
  return {};
}

// Least form until cursor sharing lands: no input is ever held, so there is nothing to release.
void release_held_remote_input(const std::string&) {}

// Least form until cursor sharing lands: no controller is set yet, and no input is held.
void release_remote_control(const ComputerLinkRuntime& runtime, const std::string& computer_id) {
  (void)runtime.control->with([&](ComputerControlState& control) {
    if (control.controller && control.controller->id == computer_id) control.controller.reset();
  });
}

namespace {

void send_capture_fallback(const ComputerLinkRuntime& runtime, CaptureFallbackItem item) {
  if (!runtime.fallback) return;
  // No receiver (the fallback task has not subscribed) makes the send a no-op.
  (void)runtime.fallback->with([&](std::optional<BroadcastSender<CaptureFallbackItem>>& slot) {
    if (slot) slot->send(std::move(item));
  });
}

}  // namespace

void request_capture_release(const ComputerLinkRuntime& runtime) { send_capture_fallback(runtime, std::nullopt); }

void signal_computer_lost(const ComputerLinkRuntime& runtime, const std::string& computer_id) {
  send_capture_fallback(runtime, computer_id);
}

Result<BroadcastReceiver<CaptureFallbackItem>> subscribe_capture_fallback(const ComputerLinkRuntime& runtime) {
  if (!runtime.fallback) return fail("computer fallback channel missing");
  auto guard = runtime.fallback->lock();
  if (!guard) return fail(guard.error());
  if (!**guard) return fail("computer fallback channel missing");
  return (**guard)->subscribe();
}

}  // namespace korvanet::computers
