#include "computers/link_commands.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "async/blocking.hpp"
#include "computers/links/connection_status.hpp"
#include "computers/links/display_topology.hpp"
#include "computers/links/layout_sharing.hpp"
#include "computers/links/link_runtime.hpp"
#include "computers/links/link_session.hpp"
#include "computers/links/relay.hpp"
#include "computers/sharing/cursor_capture.hpp"
#include "computers/stores/pairing.hpp"
#include "computers/stores/pairing_checks.hpp"
#include "computers/stores/pairing_reset.hpp"
#include "computers/stores/store_files.hpp"
#include "discovery/nearby.hpp"
#include "hub/companion_state.hpp"
#include "net/https/https_client.hpp"

namespace korvanet::computers {

namespace asio = boost::asio;

namespace {

// A state registered under its key with another type is as good as none.
template <class T>
Result<std::shared_ptr<T>> link_state(const bridge::CallContext& call, std::string_view key) {
  auto state = call.state<T>(key);
  if (!state) return fail(bridge::missing_state_text(call.command(), key));
  return state;
}

// The four link handles of the commands that change links, the arrangement and the capture
// together; a missing one is refused in this order: links, layout, connections, capture.
struct LinkStates {
  std::shared_ptr<ComputerLinkStore> links;
  std::shared_ptr<ComputerLayoutStore> layout;
  std::shared_ptr<ComputerLinkRuntime> runtime;
  std::shared_ptr<CursorCaptureContext> capture;
};

Result<LinkStates> link_states(const bridge::CallContext& call) {
  auto links = link_state<ComputerLinkStore>(call, "links");
  if (!links) return fail(links.error());
  auto layout = link_state<ComputerLayoutStore>(call, "layout");
  if (!layout) return fail(layout.error());
  auto runtime = link_state<ComputerLinkRuntime>(call, "connections");
  if (!runtime) return fail(runtime.error());
  auto capture = link_state<CursorCaptureContext>(call, "capture");
  if (!capture) return fail(capture.error());
  return LinkStates{std::move(*links), std::move(*layout), std::move(*runtime), std::move(*capture)};
}

bridge::Answer capture_state_answer(const Result<ComputerCaptureStatus>& status) {
  if (!status) return fail(status.error());
  return serialize_capture_status(*status);
}

nlohmann::ordered_json topology_answer(const DisplayTopology& topology) {
  return nlohmann::ordered_json(display_topology_to_value(topology));
}

// The capture's target leaves the local input when the arrangement no longer holds it enabled.
void end_capture_outside_layout(const CursorCaptureContext& capture, const Placements& stored) {
  auto status = cursor_capture_status(capture);
  if (!status || !status->active_computer_id) return;
  const auto& target = *status->active_computer_id;
  const bool kept =
      std::any_of(stored.begin(), stored.end(), [&](const auto& p) { return p.id == target && p.enabled; });
  // Ended by its target, so a capture that moved on meanwhile to a kept computer goes on.
  if (!kept) end_cursor_capture(capture, target);
}

// The revoke request to the computer that issued the token, over the link's pinned client. The
// token goes only into the request's header; the other side's answer body is never shown.
asio::awaitable<Status> revoke_on_linked_computer(const StoredComputerLink& link) {
  if (!is_literal_ip_address(link.address)) co_return fail(kSavedAddressInvalid);
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(link.address, parse_error);
  if (parse_error) co_return fail(kSavedAddressInvalid);
  auto client = net::build_pinned_client(link.fingerprint);
  if (!client) co_return fail(client.error());
  net::HttpsRequest request;
  // The client brackets an IPv6 host itself.
  request.address = net::HttpsAddress{address.to_string(), std::to_string(kLinkTlsPort), "/computer/revoke-self"};
  request.headers = {{"Authorization", "Bearer " + link.token}};
  request.read_body = false;  // the status is the whole answer: a slow body holds nothing up
  auto sending = net::send_pinned(*client, std::move(request), net::post_body({}));
  const auto answer = co_await std::move(sending);
  if (!answer.answered) co_return fail(kRevokeOffline);
  if (answer.status >= 400 && answer.status <= 599) co_return fail(kRevokeRefused);
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<bridge::Answer> pair_computer(bridge::CallContext call) {
  auto links_state = link_state<ComputerLinkStore>(call, "links");
  auto layout_state = link_state<ComputerLayoutStore>(call, "layout");
  auto runtime_state = link_state<ComputerLinkRuntime>(call, "connections");
  if (!links_state) co_return fail(links_state.error());
  if (!layout_state) co_return fail(layout_state.error());
  if (!runtime_state) co_return fail(runtime_state.error());
  const auto& links = *links_state;
  const auto& layout = *layout_state;
  const auto& runtime = *runtime_state;
  auto placements = get_computer_layout(*layout);
  if (!placements) co_return fail(placements.error());

  // Each awaited call is bound first (g++ 12 and temporaries of an awaited expression).
  auto pairing = pair_with_computer(*links, call.text("address"), call.text("pin"), call.text("securityCode"),
                                    runtime->desktop_id);
  auto paired = co_await std::move(pairing);
  if (!paired) co_return fail(paired.error());

  const bool placed =
      std::any_of(placements->begin(), placements->end(), [&](const auto& p) { return p.id == paired->id; });
  if (!placed) {
    ComputerPlacement placement;
    placement.id = paired->id;
    placement.name = paired->name;
    placement.enabled = true;
    if (auto added = place_new_computer(*placements, placement); !added) co_return fail(added.error());
    auto saving = server::run_blocking(
        [layout = *layout, next = std::move(*placements)] { return save_computer_layout_store(layout, next); });
    auto saved = co_await std::move(saving);
    if (!saved) co_return fail(saved.error());
  }
  connect_linked_computer(*runtime, paired->id);
  publish_computer_layout(*runtime);
  co_return to_json_value(*paired);
}

bridge::Answer computer_layout(const bridge::CallContext& call) {
  auto layout = link_state<ComputerLayoutStore>(call, "layout");
  if (!layout) return fail(layout.error());
  auto placements = get_computer_layout(**layout);
  if (!placements) return fail(placements.error());
  return nlohmann::ordered_json{{"computers", write_computer_placements(*placements)}};
}

bridge::Answer start_computer_capture(const bridge::CallContext& call) {
  auto capture = link_state<CursorCaptureContext>(call, "capture");
  if (!capture) return fail(capture.error());
  const CursorCaptureContext context = **capture;
  return capture_state_answer(start_cursor_capture(context));
}

bridge::Answer stop_computer_capture(const bridge::CallContext& call) {
  auto capture = link_state<CursorCaptureContext>(call, "capture");
  if (!capture) return fail(capture.error());
  const CursorCaptureContext context = **capture;
  stop_cursor_capture(context);
  return capture_state_answer(cursor_capture_status(context));
}

bridge::Answer computer_capture_status(const bridge::CallContext& call) {
  auto capture = link_state<CursorCaptureContext>(call, "capture");
  if (!capture) return fail(capture.error());
  return capture_state_answer(cursor_capture_status(**capture));
}

bridge::Answer discover_nearby_computers(const bridge::CallContext& call) {
  auto runtime = link_state<ComputerLinkRuntime>(call, "connections");
  if (!runtime) return fail(runtime.error());
  auto found = server::browse_nearby_computers({.own_id = (*runtime)->desktop_id});
  if (!found) return fail(found.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& computer : *found) list.push_back(server::to_json_value(computer));
  return list;
}

bridge::Answer save_computer_layout(const bridge::CallContext& call) {
  auto states = link_states(call);
  if (!states) return fail(states.error());
  const auto& [links, layout, runtime, capture] = *states;
  auto next = deserialize_computer_layout_value(call.value("next"));
  if (!next) return fail(call.invalid_argument("next", next.error()));

  auto linked = layout_ids_are_linked(*links, next->computers);
  if (!linked) return fail(linked.error());
  if (!*linked) {
    auto known = check_layout_computers(*runtime, next->computers);
    if (!known) return fail(known.error());
    if (!*known) return fail(kUnpairedLayoutComputer);
  }
  auto stored = save_computer_layout_store(*layout, next->computers);
  if (!stored) return fail(stored.error());
  publish_computer_layout(*runtime);
  end_capture_outside_layout(*capture, *stored);
  return nlohmann::ordered_json{{"computers", write_computer_placements(*stored)}};
}

bridge::Answer computer_links(const bridge::CallContext& call) {
  auto links = link_state<ComputerLinkStore>(call, "links");
  auto runtime = link_state<ComputerLinkRuntime>(call, "connections");
  if (!links) return fail(links.error());
  if (!runtime) return fail(runtime.error());
  // Only the store's load error matters here; the runtime's view is the answer.
  if (auto listed = list_computer_links(**links); !listed) return fail(listed.error());
  auto described = describe_computer_connections(**runtime);
  if (!described) return fail(described.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : *described) list.push_back(server::to_json_value(entry));
  return list;
}

bridge::Answer computer_display_topologies(const bridge::CallContext& call) {
  auto runtime = link_state<ComputerLinkRuntime>(call, "connections");
  if (!runtime) return fail(runtime.error());
  const DisplayTopology local = read_display_topology();
  auto collected = collect_display_topologies(**runtime);
  if (!collected) return fail(collected.error());
  const std::map<std::string, DisplayTopology> sorted(collected->begin(), collected->end());
  nlohmann::ordered_json peers = nlohmann::ordered_json::object();
  for (const auto& [id, topology] : sorted) peers[id] = topology_answer(topology);
  return nlohmann::ordered_json{{"local", topology_answer(local)}, {"peers", std::move(peers)}};
}

bridge::Answer reset_computer_pairings(const bridge::CallContext& call) {
  auto states = link_states(call);
  if (!states) return fail(states.error());
  const auto& [links, layout, runtime, capture] = *states;

  stop_cursor_capture(*capture);
  const Status registry = reset_computer_pairing_state(call.pairing());
  Status links_cleared;
  Status layout_cleared;
  {
    auto update = lock_computer_update(*runtime->update);
    if (!update) return fail(update.error());
    (void)reset_computer_link_runtime(*runtime);
    links_cleared = clear_computer_links(*links);
    layout_cleared = clear_computer_layout(*layout);
  }
  std::string failures;
  for (const Status* step : std::initializer_list<const Status*>{&registry, &links_cleared, &layout_cleared}) {
    if (*step) continue;
    if (!failures.empty()) failures += "; ";
    failures += step->error();
  }
  if (failures.empty()) return nlohmann::ordered_json(nullptr);
  return fail(kResetPartlySavedPrefix + failures);
}

boost::asio::awaitable<bridge::Answer> unlink_computer(bridge::CallContext call) {
  auto states = link_states(call);
  if (!states) co_return fail(states.error());
  const ComputerLinkStore links = *states->links;
  const ComputerLayoutStore layout = *states->layout;
  const std::string id = call.text("id");

  // Everything that can refuse comes before the first change.
  auto placements = get_computer_layout(layout);
  if (!placements) co_return fail(placements.error());
  Placements next = std::move(*placements);
  if (auto removed = remove_computer_from_layout(next, id); !removed) co_return fail(removed.error());
  if (!call.boolean("localOnly")) {
    if (auto held = without_load_error(*links.load_error); !held) co_return fail(held.error());
    const auto link = find_computer_link(links, id);
    if (!link) co_return fail(kLinkedComputerNotFound);
    auto revoking = revoke_on_linked_computer(*link);
    auto revoked = co_await std::move(revoking);
    if (!revoked) co_return fail(revoked.error());
  }

  auto saving =
      server::run_blocking([layout, next = std::move(next)] { return save_computer_layout_store(layout, next); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return fail(saved.error());
  auto removing = server::run_blocking([links, id] { return remove_computer_link(links, id); });
  auto removed = co_await std::move(removing);
  if (!removed) co_return fail(removed.error());
  // Only a capture toward this computer ends; one toward another goes on.
  end_cursor_capture(*states->capture, id);
  // Closing a session releases what the computer holds; without one it is released here.
  if (!close_computer_session(*states->runtime, id)) release_ended_session(*states->runtime, id);
  co_return nlohmann::ordered_json(nullptr);
}

void add_computer_link_commands(bridge::CommandBodies& bodies) {
  bodies.set("start_computer_capture", bridge::SyncBody(start_computer_capture));
  bodies.set("stop_computer_capture", bridge::SyncBody(stop_computer_capture));
  bodies.set("computer_capture_status", bridge::SyncBody(computer_capture_status));
  bodies.set("discover_nearby_computers", bridge::SyncBody(discover_nearby_computers));
  bodies.set("pair_computer", bridge::AsyncBody(pair_computer));
  bodies.set("save_computer_layout", bridge::SyncBody(save_computer_layout));
  bodies.set_record_reader("save_computer_layout", "next", [](const nlohmann::json& value) -> Status {
    if (auto read = deserialize_computer_layout_value(value); !read) return fail(read.error());
    return {};
  });
  bodies.set("computer_links", bridge::SyncBody(computer_links));
  bodies.set("computer_display_topologies", bridge::SyncBody(computer_display_topologies));
  bodies.set("computer_layout", bridge::SyncBody(computer_layout));
  bodies.set("computer_connection_status", bridge::SyncBody(computer_connection_status));
  bodies.set("reset_computer_pairings", bridge::SyncBody(reset_computer_pairings));
  bodies.set("unlink_computer", bridge::AsyncBody(unlink_computer));
}

}  // namespace korvanet::computers
