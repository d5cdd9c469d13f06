#include "computers/links/link_runtime.hpp"

#include <string>
#include <utility>

#include "common/diagnostics.hpp"
#include "computers/links/peers.hpp"
#include "computers/links/received_input.hpp"
#include "computers/links/relay.hpp"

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

void release_held_remote_input(const ComputerLinkRuntime& runtime, const std::string& held_key) {
  if (runtime.input) runtime.input->release_held_remote_input(held_key);
}

namespace {

nlohmann::json control_takeover_message(const ComputerLinkRuntime& runtime) {
  return {{"computerId", runtime.desktop_id}, {"type", "computer.control.takeover"}};
}

// Everything a controller's input is held under.
void release_controller_input(const ComputerLinkRuntime& runtime, const ComputerController& controller) {
  for (const auto& key : controller.earlier_held_keys) release_held_remote_input(runtime, key);
  release_held_remote_input(runtime, controller.held_key);
}

// The control decision; the generation it was made under, or none when the input is dropped.
Result<std::optional<std::uint64_t>> decide_control(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                                    const std::string& source_id, const std::string& held_key,
                                                    std::chrono::steady_clock::time_point now) {
  std::optional<ComputerController> displaced;
  auto decided = runtime.control->with([&](ComputerControlState& control) -> std::optional<std::uint64_t> {
    std::erase_if(control.cooldowns, [&](const auto& entry) { return entry.second <= now; });
    if (control.local_until && *control.local_until > now) return std::nullopt;
    control.local_until.reset();
    if (control.cooldowns.contains(neighbour)) return std::nullopt;
    auto& current = control.controller;
    if (current && current->neighbour == neighbour) {
      // The same connection under another source or key: still its control, and what it held
      // under the earlier key is released with the rest.
      if (current->held_key != held_key) {
        auto& earlier = current->earlier_held_keys;
        std::erase(earlier, held_key);
        earlier.push_back(std::exchange(current->held_key, held_key));
      }
      current->id = source_id;
      return control.generation;
    }
    if (current) {
      control.cooldowns.insert_or_assign(current->neighbour, now + kTakeoverCooldown);
      displaced = std::move(current);
      ++control.generation;
    }
    current = ComputerController{neighbour, source_id, held_key, {}};
    return control.generation;
  });
  if (!decided) return fail(std::move(decided.error()));
  if (displaced) {
    release_controller_input(runtime, *displaced);
    (void)route_computer_event(runtime, displaced->id, control_takeover_message(runtime));
  }
  return *decided;
}

std::string input_refusal_line(InputRefusal kind, const std::string& neighbour, const std::string& error) {
  switch (kind) {
    case InputRefusal::dropped:
      return "[korvanet] computer input dropped from " + neighbour + ": " + error;
    case InputRefusal::rejected:
      return "[korvanet] computer input rejected: " + error;
    case InputRefusal::reverse_rejected:
      return "[korvanet] reverse computer input rejected: " + error;
  }
  return error;
}

}  // namespace

void log_input_refusal(const ComputerLinkRuntime& runtime, InputRefusal kind, const std::string& neighbour,
                       const std::string& error, std::chrono::steady_clock::time_point now) {
  std::optional<std::uint64_t> report;
  (void)runtime.drops->with([&](InputDropLog& log) {
    auto [it, first] = log.try_emplace({kind, neighbour}, InputDropCount{now, 0});
    if (first) {
      report = 1;
      return;
    }
    ++it->second.since_line;
    if (now - it->second.last_line < kInputDropLogInterval) return;
    report = std::exchange(it->second.since_line, 0);
    it->second.last_line = now;
  });
  if (!report) return;
  log_line(input_refusal_line(kind, neighbour, error) +
           (*report == 1 ? std::string() : " (" + std::to_string(*report) + " messages)"));
}

void log_input_refusal(const ComputerLinkRuntime& runtime, InputRefusal kind, const std::string& neighbour,
                       const std::string& error) {
  log_input_refusal(runtime, kind, neighbour, error, runtime.clock());
}

Result<bool> apply_linked_computer_input(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                         const std::string& source_id, const std::string& held_key,
                                         std::chrono::steady_clock::time_point now) {
  auto decided = decide_control(runtime, neighbour, source_id, held_key, now);
  if (!decided) return fail(std::move(decided.error()));
  return decided->has_value();
}

Status apply_remote_computer_input(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                   const std::string& source_id, const std::string& held_key,
                                   const nlohmann::json& event, std::chrono::steady_clock::time_point now) {
  auto decided = decide_control(runtime, neighbour, source_id, held_key, now);
  if (!decided) return fail(std::move(decided.error()));
  // A cooling-down source is dropped without a word.
  if (!*decided || !runtime.input) return {};
  auto applied = runtime.input->apply_computer_input_event(event, held_key);
  // Control lost between the decision and the record: the loser's release may have run before
  // this record, so what was just pressed is released here.
  auto still = runtime.control->read([&](const ComputerControlState& control) {
    return control.generation == **decided && control.controller && control.controller->neighbour == neighbour;
  });
  if (!still || !*still) release_held_remote_input(runtime, held_key);
  if (!applied && is_refused_for_load(applied.error())) {
    log_input_refusal(runtime, InputRefusal::dropped, neighbour, applied.error(), now);
    return {};
  }
  return applied;
}

Status apply_remote_computer_input(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                   const std::string& source_id, const std::string& held_key,
                                   const nlohmann::json& event) {
  return apply_remote_computer_input(runtime, neighbour, source_id, held_key, event, runtime.clock());
}

namespace {

// Ends the current control when `ends` holds for it; what it held is released after the lock.
template <class Predicate>
Status end_control_where(const ComputerLinkRuntime& runtime, Predicate ends) {
  std::optional<ComputerController> ended;
  auto s = runtime.control->with([&](ComputerControlState& control) {
    const auto& current = control.controller;
    if (current && ends(*current)) {
      ended = std::exchange(control.controller, {});
      ++control.generation;
    }
  });
  if (!s) return s;
  if (ended) release_controller_input(runtime, *ended);
  return {};
}

}  // namespace

Status release_remote_control(const ComputerLinkRuntime& runtime, const std::string& computer_id) {
  return end_control_where(runtime, [&](const ComputerController& current) {
    return current.neighbour == computer_id || current.id == computer_id;
  });
}

Status release_remote_control_from(const ComputerLinkRuntime& runtime, const std::string& neighbour,
                                   const std::string& computer_id) {
  return end_control_where(runtime, [&](const ComputerController& current) {
    return current.neighbour == neighbour && (current.neighbour == computer_id || current.id == computer_id);
  });
}

Status release_routed_control(const ComputerLinkRuntime& runtime, const std::string& via, const std::string& target) {
  return end_control_where(
      runtime, [&](const ComputerController& current) { return current.neighbour == via && current.id == target; });
}

void release_ended_session(const ComputerLinkRuntime& runtime, const std::string& id) {
  release_held_remote_input(runtime, "remote:" + id);
  if (auto released = release_remote_control(runtime, id); !released) log_line(released.error());
  signal_computer_lost(runtime, id);
  if (auto lost = drop_relay_routes_via(runtime, id); lost) {
    for (const auto& target : *lost) signal_computer_lost(runtime, target);
  } else {
    log_line(lost.error());
  }
  broadcast_computer_peers(runtime);
}

Result<bool> take_back_local_control(const ComputerLinkRuntime& runtime,
                                     const std::function<std::chrono::steady_clock::time_point()>& clock) {
  std::optional<ComputerController> former;
  // The path of every local event while sharing is on: with no controller, one lock and nothing
  // else (not even the clock).
  auto s = runtime.control->with([&](ComputerControlState& control) {
    if (!control.controller) return;
    former = std::exchange(control.controller, {});
    ++control.generation;
    const auto until = clock() + kTakeoverCooldown;
    control.cooldowns.insert_or_assign(former->neighbour, until);
    // Whatever id or connection a remote comes back under, the local user keeps the desktop.
    control.local_until = until;
  });
  if (!s) return fail(s.error());
  if (!former) return false;
  release_controller_input(runtime, *former);
  const auto message = control_takeover_message(runtime);
  if (auto reachability = computer_reachability(runtime)) {
    for (const auto& [id, reachable] : *reachability) {
      if (reachable) (void)route_computer_event(runtime, id, message);
    }
  }
  return true;
}

Result<bool> take_back_local_control(const ComputerLinkRuntime& runtime, std::chrono::steady_clock::time_point now) {
  return take_back_local_control(runtime, [now] { return now; });
}

Status reset_computer_link_runtime(const ComputerLinkRuntime& runtime) {
  std::unordered_map<std::string, ComputerSession> sessions;
  std::unordered_map<std::string, InboundComputer> inbound;
  std::unordered_map<std::string, ComputerRoute> relay;
  std::optional<ComputerController> controller;
  if (auto s = runtime.sessions->with([&](auto& map) { sessions = std::exchange(map, {}); }); !s) return s;
  if (auto s = runtime.inbound->with([&](auto& map) { inbound = std::exchange(map, {}); }); !s) return s;
  if (auto s = runtime.relay->with([&](auto& map) { relay = std::exchange(map, {}); }); !s) return s;
  if (auto s = runtime.control->with([&](ComputerControlState& control) {
        controller = std::exchange(control.controller, {});
        control.cooldowns.clear();
        control.local_until.reset();
        ++control.generation;
      });
      !s) {
    return s;
  }
  for (auto& [id, session] : sessions) {
    session.connected->store(false);
    if (session.task) session.task->abort();
    release_held_remote_input(runtime, "remote:" + id);
    // Closing the queue is what dropping the last sender does.
    if (session.sender) session.sender->close();
  }
  for (const auto& [id, computer] : inbound) {
    release_held_remote_input(runtime, computer.device_token);
    release_held_remote_input(runtime, "remote:" + id);
  }
  for (const auto& [target, route] : relay) release_held_remote_input(runtime, "remote:" + target);
  if (controller) release_controller_input(runtime, *controller);
  // Every computer pairing is forgotten with the links.
  (void)runtime.start_pairings->with([](std::unordered_set<std::string>& tokens) { tokens.clear(); });
  request_capture_release(runtime);
  return {};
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
