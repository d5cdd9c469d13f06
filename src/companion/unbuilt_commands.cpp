#include "companion/unbuilt_commands.hpp"

#include <system_error>

#include "computers/connection_status.hpp"
#include "computers/link_commands.hpp"
#include "discovery/nearby.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::companion {

namespace asio = boost::asio;
using bridge::Answer;
using bridge::CallContext;
using bridge::SyncBody;
using nlohmann::ordered_json;

namespace {

std::string not_built(const std::string& feature) { return feature + " is not available in this build of Korvanet"; }

SyncBody refuse(std::string feature) {
  return [text = not_built(feature)](const CallContext&) -> Answer { return fail(text); };
}

Answer discover_nearby(const CallContext&) {
  auto found = server::browse_nearby_computers();
  if (!found) return fail(found.error());
  ordered_json list = ordered_json::array();
  for (const auto& computer : *found) list.push_back(server::to_json_value(computer));
  return list;
}

}  // namespace

void add_unbuilt_commands(bridge::CommandBodies& bodies) {
  // Computer links: pairing and the arrangement read are built; the other link commands are not
  // available until link sessions and cursor sharing land. The nearby browse needs no link state.
  for (const char* name :
       {"start_computer_capture", "stop_computer_capture", "computer_capture_status", "save_computer_layout",
        "computer_links", "computer_display_topologies", "reset_computer_pairings"}) {
    bodies.set(name, refuse("Linking computers"));
  }
  bodies.set("pair_computer", bridge::AsyncBody(computers::pair_computer));
  bodies.set("computer_layout", SyncBody(computers::computer_layout));
  bodies.set("computer_connection_status", SyncBody(computers::computer_connection_status));
  bodies.set("unlink_computer", bridge::AsyncBody([](CallContext) -> asio::awaitable<Answer> {
               co_return fail(not_built("Linking computers"));
             }));
  bodies.set("discover_nearby_computers", SyncBody(discover_nearby));
}

}  // namespace korvanet::companion
