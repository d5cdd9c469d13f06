// Relay routes, reachability and event routing over the three maps (inbound computers, outbound
// sessions, relay routes). No operation here holds two map locks at once.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "computers/links/handles.hpp"
#include "computers/stores/link_store.hpp"

namespace korvanet::computers {

inline constexpr const char* kConnectedDirectly = "Connected directly";
inline constexpr const char* kSharedThroughLinkedComputer = "Shared through a linked computer";

// Removes every route through `neighbour`, releases the held input and control of each target,
// and answers the targets in removal order (the caller signals them lost and sends the peer list).
Result<std::vector<std::string>> drop_relay_routes_via(const ComputerLinkRuntime& runtime, std::string_view neighbour);
bool is_computer_reachable(const ComputerLinkRuntime& runtime, std::string_view id);
Result<std::unordered_map<std::string, bool>> computer_reachability(const ComputerLinkRuntime& runtime);
bool is_plausible_route_source(const ComputerLinkRuntime& runtime, std::string_view source, std::string_view neighbour);
// Hands the event to the inbound session, the connected outbound session or, wrapped in a
// "computer.route", the neighbour of its route; false when none took it (the event is lost).
bool route_computer_event(const ComputerLinkRuntime& runtime, std::string_view target, const nlohmann::json& event);
// The forwarding rule of a received "computer.route" from neighbour `sender`; `from_inbound` when
// it came through the server (a relayed control event must then name its source).
void forward_computer_route(const ComputerLinkRuntime& runtime, const std::string& sender,
                            const nlohmann::json& envelope, bool from_inbound);
Result<std::vector<ComputerLinkSummary>> describe_computer_connections(const ComputerLinkRuntime& runtime);
Result<std::unordered_map<std::string, DisplayTopology>> collect_display_topologies(const ComputerLinkRuntime& runtime);

}  // namespace korvanet::computers
