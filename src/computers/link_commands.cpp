#include "computers/link_commands.hpp"

#include <algorithm>

#include "async/blocking.hpp"
#include "computers/layout_sharing.hpp"
#include "computers/link_session.hpp"
#include "computers/pairing.hpp"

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
  auto pairing = pair_with_computer(*links, call.text("address"), call.text("pin"), call.text("securityCode"));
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

}  // namespace korvanet::computers
