#include "computers/links/connection_status.hpp"

#include <map>

#include "computers/links/handles.hpp"
#include "computers/links/relay.hpp"

namespace korvanet::computers {

bridge::Answer computer_connection_status(const bridge::CallContext& call) {
  auto runtime = call.state<ComputerLinkRuntime>("connections");
  if (!runtime) return fail(bridge::missing_state_text(call.command(), "connections"));
  auto reachable = computer_reachability(*runtime);
  if (!reachable) return fail(reachable.error());
  const std::map<std::string, bool> ordered(reachable->begin(), reachable->end());
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  for (const auto& [id, up] : ordered) answer[id] = up;
  return answer;
}

}  // namespace korvanet::computers
