#include "computers/links/inbound.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>

#include "common/diagnostics.hpp"
#include "common/text_rules.hpp"
#include "computers/links/display_topology.hpp"
#include "computers/links/layout_sharing.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/peers.hpp"
#include "computers/links/relay.hpp"

namespace korvanet::computers {

namespace {

// The same IP address, an IPv4-mapped IPv6 form equal to its IPv4 form; a zone plays no part
// (stored addresses carry none). Text that is no address matches nothing.
bool same_ip_address(std::string_view a, std::string_view b) {
  const auto parse = [](std::string_view text) -> std::optional<boost::asio::ip::address> {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
  };
  const auto x = parse(a);
  const auto y = parse(b);
  if (!x || !y || x->is_v4() != y->is_v4()) return false;
  if (x->is_v4()) return x->to_v4() == y->to_v4();
  return x->to_v6().to_bytes() == y->to_v6().to_bytes();
}

bool is_valid_inbound_identity(const InboundHello& hello, const std::string& own_id) {
  const std::string& id = hello.computer_id;
  const std::string& name = hello.computer_name;
  if (id.empty() || id.size() > kMaxComputerIdBytes) return false;
  if (name.size() > kMaxComputerNameBytes || is_blank(name)) return false;
  if (!is_valid_display_topology(hello.topology)) return false;
  return id != own_id;
}

bool is_placement_size(double v) { return std::isfinite(v) && v >= kMinPlacementSize && v <= kMaxPlacementSize; }

// Where a new inbound computer goes first: its own place in the arrangement it shared, else beside
// this computer at the ratio of the two desktops' sizes.
ComputerPlacement inbound_candidate(const InboundHello& hello, const std::string& own_id) {
  if (hello.shared_layout) {
    auto localized =
        localize_shared_layout(hello.shared_layout->computers, hello.computer_id, hello.computer_name, own_id);
    if (localized) {
      const auto own = std::find_if(localized->begin(), localized->end(),
                                    [&](const ComputerPlacement& p) { return p.id == hello.computer_id; });
      if (own != localized->end()) return *own;
    }
  }
  const DisplayTopology local = read_display_topology();
  return ComputerPlacement{hello.computer_id,
                           hello.computer_name,
                           0,
                           0,
                           hello.topology.width / local.width,
                           hello.topology.height / local.height,
                           true};
}

// The entry admitted for this token and connection is still there.
Result<bool> still_admitted(const ComputerLinkRuntime& runtime, const std::string& id, const std::string& device_token,
                            const std::string& connection_id) {
  return runtime.inbound->with([&](std::unordered_map<std::string, InboundComputer>& inbound) {
    const auto it = inbound.find(id);
    return it != inbound.end() && it->second.device_token == device_token && it->second.connection_id == connection_id;
  });
}

}  // namespace

std::optional<InboundHello> read_inbound_hello(const nlohmann::json& hello) {
  if (!hello.is_object()) return std::nullopt;
  const auto id = hello.find("computerId");
  const auto name = hello.find("computerName");
  if (id == hello.end() || !id->is_string() || name == hello.end() || !name->is_string()) return std::nullopt;
  const auto topology_member = hello.find("topology");
  auto topology = parse_optional_topology(topology_member == hello.end() ? nullptr : &*topology_member);
  if (!topology) return std::nullopt;
  const auto layout_member = hello.find("layout");
  return InboundHello{id->get<std::string>(), name->get<std::string>(), std::move(*topology),
                      parse_optional_layout(layout_member == hello.end() ? nullptr : &*layout_member)};
}

Status admit_inbound_computer(const ComputerLinkRuntime& runtime, const InboundHello& hello,
                              const std::string& device_token, const std::string& connection_id,
                              std::string_view peer_address) {
  if (!is_valid_inbound_identity(hello, runtime.desktop_id)) return fail(kInvalidLinkedComputer);
  const std::string& id = hello.computer_id;

  auto inbound = runtime.inbound->lock();
  if (!inbound) return fail(kInboundLockPoisoned);
  auto& computers = **inbound;
  auto pairings = runtime.inbound_pairings->lock();
  if (!pairings) return fail(pairings.error());

  // One pairing speaks for one computer, and a saved link's id only from that link's address.
  if (const auto held = computers.find(id); held != computers.end() && held->second.device_token != device_token) {
    return fail(kInvalidLinkedComputer);
  }
  if (const auto paired = (*pairings)->find(device_token); paired != (*pairings)->end() && paired->second != id) {
    return fail(kInvalidLinkedComputer);
  }
  std::unordered_set<std::string> known;
  {
    auto links = runtime.links.links->lock();
    if (!links) return fail(links.error());
    for (const auto& link : **links) {
      if (link.id == id && !same_ip_address(link.address, peer_address)) return fail(kInvalidLinkedComputer);
      known.insert(link.id);
    }
  }
  for (const auto& [known_id, entry] : computers) known.insert(known_id);
  if (!known.contains(id) && known.size() >= kMaxComputerLinks) return fail(kTooManyLinkedComputers);

  computers.insert_or_assign(id, InboundComputer{hello.computer_name, device_token, connection_id, hello.topology});
  (*pairings)->insert_or_assign(device_token, id);
  return {};
}

Status place_inbound_computer(const ComputerLinkRuntime& runtime, const InboundHello& hello,
                              const std::string& device_token, const std::string& connection_id) {
  // Worked out before "computer update": it reads the displays.
  ComputerPlacement candidate = inbound_candidate(hello, runtime.desktop_id);
  if (!is_placement_size(candidate.width) || !is_placement_size(candidate.height)) {
    candidate.width = 1.0;
    candidate.height = 1.0;
  }
  bool admitted = true;
  auto stored = change_computer_layout(
      runtime.layout, *runtime.update, [&](const Result<Placements>& current) -> Result<std::optional<Placements>> {
        auto still = still_admitted(runtime, hello.computer_id, device_token, connection_id);
        if (!still) return fail(std::move(still.error()));
        admitted = *still;
        if (!admitted) return std::optional<Placements>();
        if (!current) return fail(current.error());
        const bool placed = std::any_of(current->begin(), current->end(),
                                        [&](const ComputerPlacement& p) { return p.id == hello.computer_id; });
        if (placed) return std::optional<Placements>();
        Placements next = *current;
        next.push_back(candidate);
        if (!validate_computer_layout(next)) {
          next = *current;
          if (auto added = place_new_computer(next, candidate); !added) return fail(std::move(added.error()));
        }
        return std::optional<Placements>(std::move(next));
      });
  if (!stored) return fail(std::move(stored.error()));
  if (!admitted) return {};
  broadcast_computer_peers(runtime);
  broadcast_computer_layout(runtime, std::nullopt);
  return {};
}

Status register_inbound_computer(const ComputerLinkRuntime& runtime, const InboundHello& hello,
                                 const std::string& device_token, const std::string& connection_id,
                                 std::string_view peer_address) {
  {
    auto update = lock_computer_update(*runtime.update);
    if (!update) return fail(std::move(update.error()));
    if (auto admitted = admit_inbound_computer(runtime, hello, device_token, connection_id, peer_address); !admitted) {
      return admitted;
    }
  }
  return place_inbound_computer(runtime, hello, device_token, connection_id);
}

Status handle_inbound_disconnect(const ComputerLinkRuntime& runtime, const std::string& device_token,
                                 const std::string& connection_id) {
  std::vector<std::string> removed;
  {
    auto inbound = runtime.inbound->lock();
    if (!inbound) return fail(inbound.error());
    for (auto it = (*inbound)->begin(); it != (*inbound)->end();) {
      if (it->second.device_token == device_token && it->second.connection_id == connection_id) {
        removed.push_back(it->first);
        it = (*inbound)->erase(it);
      } else {
        ++it;
      }
    }
  }
  Status outcome;
  for (const auto& id : removed) {
    release_held_remote_input(runtime, "remote:" + id);
    release_remote_control(runtime, id);
    signal_computer_lost(runtime, id);
    auto dropped = drop_relay_routes_via(runtime, id);
    if (!dropped) {
      if (outcome) outcome = fail(std::move(dropped.error()));
      continue;
    }
    for (const auto& target : *dropped) signal_computer_lost(runtime, target);
  }
  broadcast_computer_peers(runtime);
  return outcome;
}

std::optional<std::string> inbound_computer_for_token(const ComputerLinkRuntime& runtime,
                                                      const std::string& device_token) {
  auto inbound = runtime.inbound->lock();
  if (!inbound) return std::nullopt;
  for (const auto& [id, entry] : **inbound) {
    if (entry.device_token == device_token) return id;
  }
  return std::nullopt;
}

Status update_inbound_topology(const ComputerLinkRuntime& runtime, const std::string& device_token,
                               const DisplayTopology& topology) {
  if (!is_valid_display_topology(topology)) return {};
  {
    auto inbound = runtime.inbound->lock();
    if (!inbound) return fail(inbound.error());
    const auto entry = std::find_if((*inbound)->begin(), (*inbound)->end(),
                                    [&](const auto& item) { return item.second.device_token == device_token; });
    if (entry == (*inbound)->end() || display_topology_eq(entry->second.topology, topology)) return {};
    entry->second.topology = topology;
  }
  broadcast_computer_peers(runtime);
  return {};
}

bool layout_enables_computer(const ComputerLinkRuntime& runtime, std::string_view id) {
  auto placements = snapshot_computer_layout(runtime.layout);
  if (!placements) return false;
  return std::any_of(placements->begin(), placements->end(),
                     [&](const ComputerPlacement& p) { return p.id == id && p.enabled; });
}

void add_inbound_session_services(server::ComputerLinkSessionServices& services) {
  services.register_inbound_computer = [](ComputerLinkRuntime& runtime, const nlohmann::json& message,
                                          const std::string& token, const std::string& connection_id,
                                          const std::string& peer_address) {
    server::InboundAdmission admission;
    auto hello = read_inbound_hello(message);
    if (!hello) return admission;
    {
      auto update = lock_computer_update(*runtime.update);
      if (!update) {
        admission.refusal = std::move(update.error());
        return admission;
      }
      if (auto admitted = admit_inbound_computer(runtime, *hello, token, connection_id, peer_address); !admitted) {
        admission.refusal = std::move(admitted.error());
        return admission;
      }
    }
    // The placement takes "computer update" itself and writes the file with it released.
    admission.place = [runtime, hello = std::move(*hello), token, connection_id]() -> std::optional<std::string> {
      if (auto placed = place_inbound_computer(runtime, hello, token, connection_id); !placed) {
        return std::move(placed.error());
      }
      return std::nullopt;
    };
    return admission;
  };
}

}  // namespace korvanet::computers
