#include "computers/links/computer_messages.hpp"

#include <memory>
#include <optional>
#include <string>

#include "async/blocking.hpp"
#include "common/diagnostics.hpp"
#include "computers/links/display_topology.hpp"
#include "computers/links/inbound.hpp"
#include "computers/links/layout_sharing.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/peers.hpp"
#include "computers/links/relay.hpp"
#include "computers/links/remote_input.hpp"
#include "hub/dispatcher.hpp"
#include "security/paired_devices.hpp"

namespace korvanet::computers {

namespace {

using boost::asio::awaitable;
using server::AppState;
using server::HandlerContext;

constexpr const char* kSharedLayoutRejected = "[korvanet] shared arrangement rejected: ";

const std::string* computer_text_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The sender's pairing is a linked computer's (platform exactly "computer"); "state lock" is taken
// alone and released before any computer lock.
bool is_paired_computer(const AppState& state, const std::string& token) {
  auto paired = state.state->with([&](server::ServerState& s) {
    const auto device = s.paired_devices.find(token);
    return device != s.paired_devices.end() && device->second.platform == security::kComputerPlatform;
  });
  if (!paired) {
    log_line(paired.error());
    return false;
  }
  return *paired;
}

// The runtime out of the server's "computer control" slot, the slot's lock kept for the handlers
// that hold it to their end. None when the slot is empty (headless mode) or poisoned (logged).
struct RuntimeAccess {
  std::optional<ComputerControlSlot::Guard> slot;
  std::shared_ptr<ComputerLinkRuntime> runtime;
};

std::optional<RuntimeAccess> access_runtime(const AppState& state, bool keep_slot) {
  auto slot = lock_computer_control(state);
  if (!slot) {
    log_line(slot.error());
    return std::nullopt;
  }
  RuntimeAccess access;
  access.runtime = **slot;
  if (!access.runtime) return std::nullopt;
  if (keep_slot) access.slot.emplace(std::move(*slot));
  return access;
}

std::optional<ComputerUpdateLock::Guard> hold_computer_update(const ComputerLinkRuntime& runtime) {
  auto update = lock_computer_update(*runtime.update);
  if (!update) {
    log_line(update.error());
    return std::nullopt;
  }
  return std::move(*update);
}

void send_computer_displays(const AppState& state, const std::string& token) {
  server::broadcast_message(state, {{"targetToken", token},
                                    {"topology", serialize_display_topology(read_display_topology())},
                                    {"type", "computer.displays"}});
}

// Runtime access for the types accepted from a registered link: the runtime (the slot's lock kept
// to the end when `keep_slot`), "computer update" held, and the id registered for the sender's
// token; `fn(runtime, sender id)` runs only when all three are there.
template <class F>
void with_registered_link(const HandlerContext& context, bool keep_slot, F&& fn) {
  const auto access = access_runtime(context.app_state, keep_slot);
  if (!access) return;
  const ComputerLinkRuntime& runtime = *access->runtime;
  const auto update = hold_computer_update(runtime);
  if (!update) return;
  const auto sender = inbound_computer_for_token(runtime, context.token);
  if (!sender) return;
  fn(runtime, *sender);
}

awaitable<void> handle_computer_hello(HandlerContext context) {
  if (is_paired_computer(context.app_state, context.token)) send_computer_displays(context.app_state, context.token);
  co_return;
}

void apply_computer_input(const HandlerContext& context) {
  with_registered_link(context, true, [&](const ComputerLinkRuntime& runtime, const std::string& sender) {
    const std::string* claimed = computer_text_member(context.message, "computerId");
    const std::string& source = claimed ? *claimed : sender;
    if (!is_plausible_route_source(runtime, source, sender)) return;
    // Input the sender originates is held under its token; relayed input under its source.
    const std::string held_key = source == sender ? context.token : "remote:" + source;
    if (auto applied = apply_remote_computer_input(runtime, sender, source, held_key, context.message); !applied) {
      log_input_refusal(runtime, InputRefusal::rejected, sender, applied.error());
    }
  });
}

awaitable<void> handle_computer_input(HandlerContext context) {
  apply_computer_input(context);
  co_return;
}

awaitable<void> handle_computer_peers(HandlerContext context) {
  with_registered_link(context, false, [&](const ComputerLinkRuntime& runtime, const std::string& sender) {
    apply_peer_topologies(runtime, sender, context.message);
  });
  co_return;
}

awaitable<void> handle_computer_route(HandlerContext context) {
  with_registered_link(context, false, [&](const ComputerLinkRuntime& runtime, const std::string& sender) {
    forward_computer_route(runtime, sender, context.message, true);
  });
  co_return;
}

// On the blocking pool: the merge may write the layout file. "computer update" is taken there for
// the sender check and the merge, and released while the file is written.
void apply_received_layout(const ComputerLinkRuntime& runtime, const std::string& token, const std::string& claimed_id,
                           const std::string& sender_name, const ComputerLayout& layout) {
  auto applied = apply_shared_layout(runtime, claimed_id, sender_name, layout.computers, [&]() -> Result<bool> {
    const auto sender = inbound_computer_for_token(runtime, token);
    return sender && *sender == claimed_id;
  });
  if (!applied) log_line(kSharedLayoutRejected + applied.error());
}

awaitable<void> handle_computer_layout(HandlerContext context) {
  auto access = access_runtime(context.app_state, false);
  if (!access) co_return;
  const std::string* claimed = computer_text_member(context.message, "computerId");
  const std::string* name = computer_text_member(context.message, "computerName");
  const auto member = context.message.find("layout");
  auto layout = parse_optional_layout(member == context.message.end() ? nullptr : &*member);
  if (!claimed || !name || !layout) co_return;
  auto applying = server::run_blocking(
      [runtime = std::move(access->runtime), token = context.token, claimed = *claimed, name = *name,
       layout = std::move(*layout)] { apply_received_layout(*runtime, token, claimed, name, layout); });
  co_await std::move(applying);
}

awaitable<void> handle_computer_displays_get(HandlerContext context) {
  if (!is_paired_computer(context.app_state, context.token)) co_return;
  const auto member = context.message.find("topology");
  if (auto topology = parse_optional_topology(member == context.message.end() ? nullptr : &*member)) {
    if (const auto access = access_runtime(context.app_state, true)) {
      if (const auto update = hold_computer_update(*access->runtime)) {
        if (auto s = update_inbound_topology(*access->runtime, context.token, *topology); !s) log_line(s.error());
      }
    }
  }
  // Answered in every case: without a runtime, without a topology, from an unregistered computer.
  send_computer_displays(context.app_state, context.token);
}

void apply_computer_control(const HandlerContext& context) {
  with_registered_link(context, true, [&](const ComputerLinkRuntime& runtime, const std::string& sender) {
    const std::string* source = computer_text_member(context.message, "computerId");
    if (!source || !is_plausible_route_source(runtime, *source, sender)) return;
    if (context.message.value("type", "") == "computer.control.takeover") {
      request_capture_release(runtime);
    } else {
      release_remote_control_from(runtime, sender, *source);
    }
  });
}

awaitable<void> handle_computer_control(HandlerContext context) {
  apply_computer_control(context);
  co_return;
}

}  // namespace

void install_computer_messages(server::Dispatcher& dispatcher) {
  dispatcher.install("client.hello", handle_computer_hello);
  for (const std::string_view type : kRemoteInputMessageTypes) dispatcher.install(type, handle_computer_input);
  dispatcher.install("computer.peers", handle_computer_peers);
  dispatcher.install("computer.route", handle_computer_route);
  dispatcher.install("computer.layout", handle_computer_layout);
  dispatcher.install("computer.displays.get", handle_computer_displays_get);
  dispatcher.install("computer.control.release", handle_computer_control);
  dispatcher.install("computer.control.takeover", handle_computer_control);
}

}  // namespace korvanet::computers
