#include "computers/links/peers.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "computers/links/inbound.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/stores/link_store.hpp"

namespace korvanet::computers {

namespace {

// One computer of the list being built: `via` is none for a direct neighbour.
struct PeerEntry {
  std::string id;
  std::optional<std::string> via;
  nlohmann::json object;
};

struct CopiedInbound {
  std::string id;
  std::string name;
  std::string device_token;
  DisplayTopology topology;
};

struct AdvertisedSession {
  std::string id;
  DisplayTopology topology;
  std::shared_ptr<ComputerSessionQueue> sender;
};

nlohmann::json peer_object(const std::string& id, const std::string& name, const DisplayTopology& topology,
                           unsigned hops) {
  return {{"id", id}, {"name", name}, {"topology", display_topology_to_value(topology)}, {"hops", hops}};
}

void build_peer_entry(const std::vector<CopiedInbound>& inbound, std::vector<PeerEntry>& list) {
  for (const auto& computer : inbound) {
    list.push_back({computer.id, std::nullopt, peer_object(computer.id, computer.name, computer.topology, 1)});
  }
}

// The list for one receiver: never the receiver itself, nor what it advertised (split horizon).
nlohmann::json computer_peers_message(const std::vector<PeerEntry>& list, const std::string& receiver) {
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& entry : list) {
    if (entry.id == receiver || entry.via == receiver) continue;
    peers.push_back(entry.object);
  }
  return {{"type", "computer.peers"}, {"peers", std::move(peers)}};
}

// "hops" as advertised: an unsigned integer must be 1..4; anything else counts as 1.
std::optional<unsigned> advertised_hops(const nlohmann::json& element) {
  auto it = element.find("hops");
  if (it == element.end()) return 1;
  const bool unsigned_integer = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
  if (!unsigned_integer) return 1;
  const auto hops = it->get<std::uint64_t>();
  if (hops < 1 || hops > kMaxAdvertisedHops) return std::nullopt;
  return static_cast<unsigned>(hops);
}

std::optional<ComputerRoute> candidate_route(const nlohmann::json& element, const std::string& sender,
                                             const std::string& own_id,
                                             const std::unordered_set<std::string>& accepting) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  const auto& id_text = id->get_ref<const std::string&>();
  if (id_text == own_id || id_text.empty() || id_text.size() > kMaxComputerIdBytes || id_text == sender ||
      accepting.contains(id_text)) {
    return std::nullopt;
  }
  const auto hops = advertised_hops(element);
  if (!hops) return std::nullopt;
  auto name = element.find("name");
  const std::string& name_text =
      name != element.end() && name->is_string() ? name->get_ref<const std::string&>() : id_text;
  if (name_text.empty() || name_text.size() > kMaxComputerNameBytes) return std::nullopt;
  auto topology_member = element.find("topology");
  if (topology_member == element.end()) return std::nullopt;
  auto topology = deserialize_display_topology_value(*topology_member);
  if (!topology || !is_valid_display_topology(*topology)) return std::nullopt;
  return ComputerRoute{sender, name_text, std::move(*topology), static_cast<std::uint8_t>(*hops + 1)};
}

}  // namespace

void broadcast_computer_peers(const ComputerLinkRuntime& runtime) {
  std::vector<CopiedInbound> inbound;
  if (!runtime.inbound->with([&](const std::unordered_map<std::string, InboundComputer>& map) {
        inbound.reserve(map.size());
        for (const auto& [id, entry] : map) inbound.push_back({id, entry.name, entry.device_token, entry.topology});
      })) {
    return;
  }
  // The sessions advertised are the connected ones whose peer topology has arrived.
  std::vector<AdvertisedSession> sessions;
  if (!runtime.sessions->with([&](const std::unordered_map<std::string, ComputerSession>& map) {
        for (const auto& [id, session] : map) {
          if (!session.connected->load()) continue;
          std::optional<DisplayTopology> topology;
          (void)session.display->with([&](const std::optional<DisplayTopology>& slot) { topology = slot; });
          if (topology) sessions.push_back({id, std::move(*topology), session.sender});
        }
      })) {
    return;
  }

  std::unordered_set<std::string> neighbours;
  for (const auto& computer : inbound) neighbours.insert(computer.id);
  for (const auto& session : sessions) neighbours.insert(session.id);
  // A computer now connected directly is no longer reached through a neighbour.
  std::vector<std::pair<std::string, std::string>> superseded;  // target, via
  if (!runtime.relay->with([&](std::unordered_map<std::string, ComputerRoute>& map) {
        std::erase_if(map, [&](const auto& item) {
          if (!neighbours.contains(item.first)) return false;
          superseded.emplace_back(item.first, item.second.via);
          return true;
        });
      })) {
    return;
  }
  for (const auto& [target, via] : superseded) (void)release_routed_control(runtime, via, target);

  std::vector<PeerEntry> list;
  build_peer_entry(inbound, list);
  for (const auto& session : sessions) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const PeerEntry& e) { return e.id == session.id; });
    if (listed) continue;
    const auto link = find_computer_link(runtime.links, session.id);
    list.push_back(
        {session.id, std::nullopt, peer_object(session.id, link ? link->name : session.id, session.topology, 1)});
  }
  if (!runtime.relay->with([&](const std::unordered_map<std::string, ComputerRoute>& map) {
        for (const auto& [target, route] : map) {
          if (neighbours.contains(target) || route.hops > kMaxAdvertisedHops) continue;
          list.push_back({target, route.via, peer_object(target, route.name, route.topology, route.hops)});
        }
      })) {
    return;
  }
  std::sort(list.begin(), list.end(), [](const PeerEntry& a, const PeerEntry& b) { return a.id < b.id; });

  for (const auto& session : sessions) {
    if (!session.sender) continue;
    // A full or closed queue loses this copy; the next broadcast brings the session up to date.
    (void)session.sender->offer(
        computer_peers_message(list, session.id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  for (const auto& computer : inbound) {
    (void)send_to_device_token(runtime, computer.device_token, computer_peers_message(list, computer.id));
  }
}

void apply_peer_topologies(const ComputerLinkRuntime& runtime, const std::string& sender,
                           const nlohmann::json& message) {
  // Never routed through a neighbour: the computers connected directly, this desktop's saved
  // links (connected or not), the ids that a pairing registered inbound in this run, and, while a
  // pairing held at the start has not registered yet, every placed computer (it may be that one).
  // A neighbour vouches only for computers this desktop knows no other way.
  std::unordered_set<std::string> accepting;
  std::unordered_set<std::string> unregistered;  // pairings of the start not yet registered
  (void)runtime.start_pairings->with([&](const std::unordered_set<std::string>& tokens) { unregistered = tokens; });
  if (!runtime.inbound->with([&](const std::unordered_map<std::string, InboundComputer>& map) {
        for (const auto& [id, entry] : map) accepting.insert(id);
        (void)runtime.inbound_pairings->with([&](const std::unordered_map<std::string, std::string>& pairings) {
          for (const auto& [token, id] : pairings) {
            accepting.insert(id);
            unregistered.erase(token);
          }
        });
      })) {
    return;
  }
  if (auto links = snapshot_computer_links(runtime.links)) {
    for (const auto& link : *links) accepting.insert(link.id);
  } else {
    return;
  }
  if (!unregistered.empty()) {
    auto placed = snapshot_computer_layout(runtime.layout);
    if (!placed) return;
    for (const auto& placement : *placed) accepting.insert(placement.id);
  }
  if (!runtime.sessions->with([&](const std::unordered_map<std::string, ComputerSession>& map) {
        for (const auto& [id, session] : map) {
          if (session.connected->load()) accepting.insert(id);
        }
      })) {
    return;
  }

  std::unordered_map<std::string, ComputerRoute> candidates;
  if (auto peers = message.is_object() ? message.find("peers") : message.end();
      peers != message.end() && peers->is_array()) {
    const std::string& own_id = runtime.desktop_id;
    // Only the first five count, accepted or not.
    const std::size_t looked_at = std::min(peers->size(), kMaxPeerEntries);
    for (std::size_t i = 0; i < looked_at; ++i) {
      const auto& element = (*peers)[i];
      if (auto route = candidate_route(element, sender, own_id, accepting)) {
        candidates.insert_or_assign(element["id"].get<std::string>(), std::move(*route));
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> lost;  // target, the neighbour it was routed through
  bool changed = false;
  if (!runtime.relay->with([&](std::unordered_map<std::string, ComputerRoute>& map) {
        const auto snapshot = map;
        std::erase_if(map, [&](const auto& item) { return item.second.via == sender; });
        for (auto& [target, candidate] : candidates) {
          auto it = map.find(target);
          if (it == map.end()) {
            map.emplace(target, std::move(candidate));
            continue;
          }
          // Fewer hops wins; on a tie, the neighbour whose id sorts first in byte order.
          const bool better =
              candidate.hops < it->second.hops || (candidate.hops == it->second.hops && sender < it->second.via);
          if (better) it->second = std::move(candidate);
        }
        changed = map != snapshot;
        for (const auto& [target, route] : snapshot) {
          if (!map.contains(target)) lost.emplace_back(target, route.via);
        }
      })) {
    return;
  }
  for (const auto& [target, via] : lost) {
    release_held_remote_input(runtime, "remote:" + target);
    (void)release_routed_control(runtime, via, target);
  }
  // An unchanged map sends nothing: that is what ends the exchange between neighbours.
  if (changed) broadcast_computer_peers(runtime);
}

}  // namespace korvanet::computers
