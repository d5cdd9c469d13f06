// Peer exchange: each neighbour hears which computers this desktop reaches (split horizon, hops up
// to 4 advertised), and a neighbour's list replaces the routes learnt from it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "computers/links/handles.hpp"

namespace korvanet::computers {

inline constexpr std::size_t kMaxPeerEntries = 5;
inline constexpr unsigned kMaxAdvertisedHops = 4;

void broadcast_computer_peers(const ComputerLinkRuntime& runtime);
void apply_peer_topologies(const ComputerLinkRuntime& runtime, const std::string& sender,
                           const nlohmann::json& message);

}  // namespace korvanet::computers
