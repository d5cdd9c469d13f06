#include "computers/links/relay.hpp"

#include <algorithm>
#include <array>

#include "computers/links/compact_json.hpp"
#include "computers/links/inbound.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/stores/layout_store.hpp"

namespace korvanet::computers {

namespace {

using RelayInboundMap = std::unordered_map<std::string, InboundComputer>;
using RelaySessionMap = std::unordered_map<std::string, ComputerSession>;
using RelayRouteMap = std::unordered_map<std::string, ComputerRoute>;

// Room for a pointer event and its envelope, so the usual text is written in one allocation.
constexpr std::size_t kEventTextReserve = 160;

std::string compact_event_text(const nlohmann::json& event) {
  std::string text;
  text.reserve(kEventTextReserve);
  append_compact_json(event, text);
  return text;
}

// Whether the computer is an inbound one, or has a connected session; a poisoned map answers
// an error, which ends the caller's look-up.
Result<bool> is_inbound_computer(const ComputerLinkRuntime& runtime, const std::string& id) {
  return runtime.inbound->with([&](const RelayInboundMap& map) { return map.contains(id); });
}

Result<bool> has_connected_session(const ComputerLinkRuntime& runtime, const std::string& id) {
  return runtime.sessions->with([&](const RelaySessionMap& map) {
    auto it = map.find(id);
    return it != map.end() && it->second.connected->load();
  });
}

// Hands the text to the computer's connected session without waiting. Answers none when it has
// no connected session, else whether the queue took the text (false with the map poisoned). The
// text is written only once the session is found.
template <class WriteText>
std::optional<bool> offer_to_connected_session(const ComputerLinkRuntime& runtime, const std::string& id,
                                               WriteText&& write_text) {
  auto offered = runtime.sessions->with([&](const RelaySessionMap& map) -> std::optional<bool> {
    auto it = map.find(id);
    if (it == map.end() || !it->second.connected->load()) return std::nullopt;
    if (!it->second.sender) return false;
    return it->second.sender->offer(write_text());
  });
  if (!offered) return false;
  return *offered;
}

// Delivers through the device broadcast while the inbound entry is held, so the token addresses
// the entry found. None when the computer is not inbound; false with the map poisoned.
template <class Deliver>
std::optional<bool> deliver_to_inbound(const ComputerLinkRuntime& runtime, const std::string& id, Deliver&& deliver) {
  auto delivered = runtime.inbound->with([&](const RelayInboundMap& map) -> std::optional<bool> {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return deliver(it->second.device_token);
  });
  if (!delivered) return false;
  return *delivered;
}

const std::string* route_string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Whether the event's envelope can be written here: a linked-computer message ("computer." type).
// Others take the general path. Either way a routed event goes to its addressee alone: what it
// says of its own audience ("desktopOnly") is not the router's to follow.
bool is_computer_event(const nlohmann::json& event) {
  const std::string* type = route_string_member(event, "type");
  return type != nullptr && type->starts_with("computer.");
}

nlohmann::json without_audience(const nlohmann::json& event) {
  nlohmann::json copy = event;
  if (copy.is_object()) copy.erase("desktopOnly");
  return copy;
}

std::optional<std::string> optional_text(const std::string* text) {
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// The event addressed to `token`: its members in order with "targetToken" set among them.
server::Envelope addressed_event_envelope(const nlohmann::json& event, const std::string& token) {
  server::Envelope envelope;
  std::string& text = envelope.text;
  text.reserve(kEventTextReserve);
  text.push_back('{');
  bool first = true, token_written = false;
  const auto write_token = [&] {
    if (!first) text.push_back(',');
    first = false;
    text.append(R"("targetToken":)");
    append_json_string(token, text);
    token_written = true;
  };
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (it.key() == "targetToken") continue;
    if (!token_written && it.key() > std::string_view("targetToken")) write_token();
    if (!first) text.push_back(',');
    first = false;
    append_json_string(it.key(), text);
    text.push_back(':');
    append_compact_json(it.value(), text);
  }
  if (!token_written) write_token();
  text.push_back('}');
  envelope.target_token = token;
  const std::string* type = route_string_member(event, "type");
  if (type != nullptr && *type == "computer.pointer") {
    envelope.pointer_route =
        server::PointerRouteKey{std::nullopt, optional_text(route_string_member(event, "computerId")), token};
  }
  return envelope;
}

// The "computer.route" envelope of the event, text and audience (for an inbound neighbour, with
// its token).
std::string route_envelope_text(const std::string& target, const nlohmann::json& event,
                                const std::string* token = nullptr) {
  // Keys in ascending order, as every built message is written.
  std::string text;
  text.reserve(kEventTextReserve);
  text.append(R"({"event":)");
  append_compact_json(event, text);
  text.append(R"(,"targetId":)");
  append_json_string(target, text);
  if (token != nullptr) {
    text.append(R"(,"targetToken":)");
    append_json_string(*token, text);
  }
  text.append(R"(,"type":"computer.route"})");
  return text;
}

server::Envelope addressed_route_envelope(const std::string& target, const nlohmann::json& event,
                                          const std::string& token) {
  server::Envelope envelope;
  envelope.text = route_envelope_text(target, event, &token);
  envelope.target_token = token;
  const std::string* event_type = route_string_member(event, "type");
  if (event_type != nullptr && *event_type == "computer.pointer") {
    envelope.pointer_route =
        server::PointerRouteKey{target, optional_text(route_string_member(event, "computerId")), token};
  }
  return envelope;
}

constexpr std::array<std::string_view, 8> kForwardedEventTypes = {
    "computer.key",     "computer.media",   "computer.button",          "computer.scroll",
    "computer.pointer", "computer.gesture", "computer.control.release", "computer.control.takeover"};

}  // namespace

Result<std::vector<std::string>> drop_relay_routes_via(const ComputerLinkRuntime& runtime, std::string_view neighbour) {
  auto removed = runtime.relay->with([&](RelayRouteMap& map) {
    std::vector<std::string> targets;
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.via == neighbour) {
        targets.push_back(it->first);
        it = map.erase(it);
      } else {
        ++it;
      }
    }
    return targets;
  });
  if (!removed) return removed;
  const std::string via(neighbour);
  for (const auto& target : *removed) {
    release_held_remote_input(runtime, "remote:" + target);
    (void)release_routed_control(runtime, via, target);
  }
  return removed;
}

bool is_computer_reachable(const ComputerLinkRuntime& runtime, std::string_view id) {
  const std::string key(id);
  auto inbound = is_inbound_computer(runtime, key);
  if (!inbound) return false;
  if (*inbound) return true;
  auto connected = has_connected_session(runtime, key);
  if (!connected) return false;
  if (*connected) return true;
  std::optional<std::string> via;
  auto routed = runtime.relay->with([&](const RelayRouteMap& map) {
    if (auto it = map.find(key); it != map.end()) via = it->second.via;
  });
  if (!routed || !via) return false;
  // One level only: the neighbour itself must be a delivering one.
  auto via_inbound = is_inbound_computer(runtime, *via);
  if (!via_inbound) return false;
  if (*via_inbound) return true;
  auto via_connected = has_connected_session(runtime, *via);
  return via_connected && *via_connected;
}

Result<std::unordered_map<std::string, bool>> computer_reachability(const ComputerLinkRuntime& runtime) {
  std::unordered_map<std::string, bool> reachable;
  if (auto s = runtime.sessions->with([&](const RelaySessionMap& map) {
        for (const auto& [id, session] : map) reachable[id] = session.connected->load();
      });
      !s) {
    return fail(s.error());
  }
  if (auto s = runtime.inbound->with([&](const RelayInboundMap& map) {
        for (const auto& [id, entry] : map) reachable[id] = true;
      });
      !s) {
    return fail(s.error());
  }
  std::vector<std::string> targets;
  if (auto s = runtime.relay->with([&](const RelayRouteMap& map) {
        targets.reserve(map.size());
        for (const auto& [id, route] : map) targets.push_back(id);
      });
      !s) {
    return fail(s.error());
  }
  for (const auto& target : targets) reachable[target] = is_computer_reachable(runtime, target);
  return reachable;
}

bool is_plausible_route_source(const ComputerLinkRuntime& runtime, std::string_view source,
                               std::string_view neighbour) {
  const std::string neighbour_id(neighbour);
  auto inbound = is_inbound_computer(runtime, neighbour_id);
  if (!inbound) return false;
  if (!*inbound) {
    auto has_session = runtime.sessions->with([&](const RelaySessionMap& map) { return map.contains(neighbour_id); });
    if (!has_session || !*has_session) return false;
  }
  if (source == neighbour) return true;
  // A computer connected directly speaks for itself: no neighbour relays for it.
  const std::string source_id(source);
  auto direct = is_inbound_computer(runtime, source_id);
  if (!direct || *direct) return false;
  auto connected = has_connected_session(runtime, source_id);
  if (!connected || *connected) return false;
  auto routed = runtime.relay->with([&](const RelayRouteMap& map) {
    auto it = map.find(source_id);
    return it != map.end() && it->second.via == neighbour;
  });
  return routed && *routed;
}

bool route_computer_event(const ComputerLinkRuntime& runtime, std::string_view target, const nlohmann::json& event) {
  const std::string key(target);
  const bool plain = is_computer_event(event);
  if (auto sent = deliver_to_inbound(runtime, key, [&](const std::string& token) {
        return plain ? send_envelope_to_device_token(runtime, addressed_event_envelope(event, token))
                     : send_to_device_token(runtime, token, without_audience(event));
      })) {
    return *sent;
  }
  if (auto queued = offer_to_connected_session(runtime, key, [&] { return compact_event_text(event); })) {
    return *queued;
  }
  std::optional<std::string> via;
  auto routed = runtime.relay->with([&](const RelayRouteMap& map) {
    if (auto it = map.find(key); it != map.end()) via = it->second.via;
  });
  if (!routed || !via) return false;
  if (auto sent = deliver_to_inbound(runtime, *via, [&](const std::string& token) {
        return send_envelope_to_device_token(runtime, addressed_route_envelope(key, event, token));
      })) {
    return *sent;
  }
  if (auto queued = offer_to_connected_session(runtime, *via, [&] { return route_envelope_text(key, event); })) {
    return *queued;
  }
  return false;
}

void forward_computer_route(const ComputerLinkRuntime& runtime, const std::string& sender,
                            const nlohmann::json& envelope, bool from_inbound) {
  const std::string* target = route_string_member(envelope, "targetId");
  if (target == nullptr) return;
  const auto event_member = envelope.find("event");
  if (event_member == envelope.end()) return;
  const nlohmann::json& event = *event_member;
  const std::string* named_source = route_string_member(event, "computerId");
  const std::string& source = named_source != nullptr ? *named_source : sender;
  if (!is_plausible_route_source(runtime, source, sender)) return;
  if (source == *target) return;
  // Events for this desktop arrive bare; an envelope addressed here is not ours to forward.
  if (*target == runtime.desktop_id) return;
  if (!is_computer_reachable(runtime, *target) || !layout_enables_computer(runtime, *target)) return;
  const std::string* type = route_string_member(event, "type");
  if (type == nullptr ||
      std::find(kForwardedEventTypes.begin(), kForwardedEventTypes.end(), *type) == kForwardedEventTypes.end()) {
    return;
  }
  const bool control = *type == "computer.control.release" || *type == "computer.control.takeover";
  if (from_inbound && control && named_source == nullptr) return;
  nlohmann::json forwarded = event;
  forwarded["computerId"] = source;
  (void)route_computer_event(runtime, *target, forwarded);
}

Result<std::vector<ComputerLinkSummary>> describe_computer_connections(const ComputerLinkRuntime& runtime) {
  auto summaries = snapshot_computer_links(runtime.links);
  if (!summaries) return summaries;
  auto placements = snapshot_computer_layout(runtime.layout);
  if (!placements) return fail(placements.error());
  for (const auto& placement : *placements) {
    const bool listed = std::any_of(summaries->begin(), summaries->end(),
                                    [&](const ComputerLinkSummary& s) { return s.id == placement.id; });
    if (listed) continue;
    auto inbound = runtime.inbound->with([&](const RelayInboundMap& map) { return map.contains(placement.id); });
    if (!inbound) return fail(inbound.error());
    summaries->push_back(
        {placement.id, placement.name, *inbound ? kConnectedDirectly : kSharedThroughLinkedComputer, ""});
  }
  return summaries;
}

namespace {

using TopologyMap = std::unordered_map<std::string, DisplayTopology>;

void collect_relay_topologies(const RelayRouteMap& routes, TopologyMap& out) {
  for (const auto& [id, route] : routes) out[id] = route.topology;
}

// Connected sessions whose displays have arrived; a poisoned slot is passed over.
void collect_session_topologies(const RelaySessionMap& sessions, TopologyMap& out) {
  for (const auto& [id, session] : sessions) {
    if (!session.connected->load()) continue;
    (void)session.display->with([&](const std::optional<DisplayTopology>& slot) {
      if (slot) out[id] = *slot;
    });
  }
}

void collect_inbound_topologies(const RelayInboundMap& inbound, TopologyMap& out) {
  for (const auto& [id, entry] : inbound) out[id] = entry.topology;
}

}  // namespace

Result<std::unordered_map<std::string, DisplayTopology>> collect_display_topologies(
    const ComputerLinkRuntime& runtime) {
  TopologyMap topologies;
  // Later ways overwrite earlier ones: inbound over a session, both over a relayed copy.
  if (auto s = runtime.relay->with([&](const RelayRouteMap& map) {
        topologies.reserve(map.size());
        collect_relay_topologies(map, topologies);
      });
      !s) {
    return fail(s.error());
  }
  if (auto s = runtime.sessions->with([&](const RelaySessionMap& map) { collect_session_topologies(map, topologies); });
      !s) {
    return fail(s.error());
  }
  if (auto s = runtime.inbound->with([&](const RelayInboundMap& map) { collect_inbound_topologies(map, topologies); });
      !s) {
    return fail(s.error());
  }
  return topologies;
}

}  // namespace korvanet::computers
