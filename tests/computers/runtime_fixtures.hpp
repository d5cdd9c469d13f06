// In-process runtimes for the link tests: fake outbound sessions (a queue and a connected flag,
// no task), inbound entries, routes, and a way to poison a lock.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "computers/links/handles.hpp"

namespace korvanet::computers::runtime_fixtures {

inline DisplayTopology topology_of(double width, double height) { return single_monitor_topology(width, height); }

inline constexpr const char* kThisDesktopId = "this-desktop-0000000000";

inline ComputerLinkRuntime empty_runtime(std::string desktop_id = kThisDesktopId) {
  return new_computer_link_runtime({}, {}, std::move(desktop_id));
}

// A session as the session task leaves it: its queue, the connected flag and (when given) the
// peer's topology.
inline ComputerSession fake_session(bool connected, std::optional<DisplayTopology> display = std::nullopt,
                                    std::size_t capacity = kComputerSessionQueueCapacity) {
  ComputerSession session;
  session.sender = std::make_shared<ComputerSessionQueue>(capacity);
  session.connected->store(connected);
  **session.display->lock() = std::move(display);
  return session;
}

inline void add_session(const ComputerLinkRuntime& runtime, const std::string& id, ComputerSession session) {
  (*runtime.sessions->lock())->insert_or_assign(id, std::move(session));
}

inline ComputerSession session_of(const ComputerLinkRuntime& runtime, const std::string& id) {
  return (*runtime.sessions->lock())->at(id);
}

inline void add_inbound(const ComputerLinkRuntime& runtime, const std::string& id, const std::string& token,
                        DisplayTopology topology = topology_of(1920, 1080), std::string name = {}) {
  InboundComputer entry;
  entry.name = name.empty() ? "Name " + id : std::move(name);
  entry.device_token = token;
  entry.connection_id = "connection-" + id;
  entry.topology = std::move(topology);
  (*runtime.inbound->lock())->insert_or_assign(id, std::move(entry));
}

inline void add_route(const ComputerLinkRuntime& runtime, const std::string& target, const std::string& via,
                      std::uint8_t hops = 2, DisplayTopology topology = topology_of(1280, 1024)) {
  (*runtime.relay->lock())->insert_or_assign(target, ComputerRoute{via, "Name " + target, std::move(topology), hops});
}

inline std::vector<std::string> drain(ComputerSessionQueue& queue) {
  std::vector<std::string> texts;
  while (auto text = queue.try_take()) texts.push_back(std::move(*text));
  return texts;
}

inline std::vector<nlohmann::json> drain_json(ComputerSessionQueue& queue) {
  std::vector<nlohmann::json> out;
  for (const auto& text : drain(queue)) out.push_back(nlohmann::json::parse(text));
  return out;
}

// Leaves the lock poisoned: a holder unwinds with an exception.
template <class T>
void poison(Guarded<T>& guarded) {
  try {
    (void)guarded.with([](T&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
}

}  // namespace korvanet::computers::runtime_fixtures
