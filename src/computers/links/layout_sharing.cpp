#include "computers/links/layout_sharing.hpp"

#include <algorithm>
#include <cmath>

#include "computers/links/link_runtime.hpp"
#include "computers/links/relay.hpp"
#include "hub/endpoints.hpp"

namespace korvanet::computers {

namespace {

bool has_placement_id(std::span<const ComputerPlacement> placements, std::string_view id) {
  return std::any_of(placements.begin(), placements.end(), [&](const ComputerPlacement& p) { return p.id == id; });
}

bool nearly_equal(double a, double b) { return std::abs(a - b) < kLayoutEqualityTolerance; }

// Equal as the wave sees it: the same computers, names and flags, positions and sizes within the
// tolerance. An equal result is neither stored nor passed on, which ends the wave.
bool same_shared_layout(std::span<const ComputerPlacement> current, std::span<const ComputerPlacement> next) {
  if (current.size() != next.size()) return false;
  for (const auto& c : current) {
    const auto n = std::find_if(next.begin(), next.end(), [&](const ComputerPlacement& p) { return p.id == c.id; });
    if (n == next.end() || n->name != c.name || n->enabled != c.enabled || !nearly_equal(n->x, c.x) ||
        !nearly_equal(n->y, c.y) || !nearly_equal(n->width, c.width) || !nearly_equal(n->height, c.height)) {
      return false;
    }
  }
  return true;
}

// The sender's view wins when this computer knows nobody it lacks; otherwise the known computers
// keep their places and only the new ones join, at their shared place when it fits.
Result<Placements> merge_shared_layout(const Placements& current, const Placements& localized) {
  const bool covered = std::all_of(current.begin(), current.end(),
                                   [&](const ComputerPlacement& p) { return has_placement_id(localized, p.id); });
  if (current.empty() || covered) return localized;
  Placements merged = current;
  for (const auto& p : localized) {
    if (has_placement_id(merged, p.id)) continue;
    merged.push_back(p);
    if (validate_computer_layout(merged)) continue;
    merged.pop_back();
    if (auto placed = place_new_computer(merged, p); !placed) return fail(std::move(placed.error()));
  }
  if (auto valid = validate_computer_layout(merged); !valid) return fail(std::move(valid.error()));
  return merged;
}

}  // namespace

void broadcast_computer_layout(const ComputerLinkRuntime& runtime, const std::optional<std::string>& excluded) {
  auto placements = snapshot_computer_layout(runtime.layout);
  if (!placements) return;
  const nlohmann::json message = {{"type", "computer.layout"},
                                  {"computerId", runtime.desktop_id},
                                  {"computerName", server::desktop_name()},
                                  {"layout", computer_layout_to_value(ComputerLayout{std::move(*placements)})}};
  const auto is_excluded = [&](const std::string& id) { return excluded && *excluded == id; };
  {
    auto sessions = runtime.sessions->lock();
    if (!sessions) return;
    std::optional<std::string> text;
    for (const auto& [id, session] : **sessions) {
      if (is_excluded(id) || !session.connected->load() || !session.sender) continue;
      if (!text) text = message.dump();
      session.sender->offer(*text);  // a full or closed queue drops this copy
    }
  }
  auto inbound = runtime.inbound->lock();
  if (!inbound) return;
  for (const auto& [id, computer] : **inbound) {
    if (!is_excluded(id)) send_to_device_token(runtime, computer.device_token, message);
  }
}

void publish_computer_layout(const ComputerLinkRuntime& runtime) { broadcast_computer_layout(runtime, std::nullopt); }

Result<bool> apply_shared_layout(const ComputerLinkRuntime& runtime, const std::string& sender_id,
                                 const std::string& sender_name, std::span<const ComputerPlacement> placements,
                                 const std::function<Result<bool>()>& still_sender) {
  const std::string& own_id = runtime.desktop_id;
  bool gone = false;
  auto stored = change_computer_layout(
      runtime.layout, *runtime.update, [&](const Result<Placements>& current) -> Result<std::optional<Placements>> {
        if (still_sender) {
          auto still = still_sender();
          if (!still) return fail(std::move(still.error()));
          gone = !*still;
          if (gone) return std::optional<Placements>();
        }
        if (!is_computer_reachable(runtime, sender_id)) return fail(kSharedLayoutNotConnected);
        auto localized = localize_shared_layout(placements, sender_id, sender_name, own_id);
        if (!localized) return fail(std::move(localized.error()));
        if (!current) return fail(current.error());
        auto next = merge_shared_layout(*current, *localized);
        if (!next) return fail(std::move(next.error()));
        if (same_shared_layout(*current, *next)) return std::optional<Placements>();
        return std::optional<Placements>(std::move(*next));
      });
  if (!stored) return fail(std::move(stored.error()));
  if (gone) return false;
  if (*stored) broadcast_computer_layout(runtime, sender_id);
  return true;
}

Result<bool> check_layout_computers(const ComputerLinkRuntime& runtime, std::span<const ComputerPlacement> placements) {
  auto current = snapshot_computer_layout(runtime.layout);
  if (!current) return fail(std::move(current.error()));
  auto inbound = runtime.inbound->lock();
  if (!inbound) return fail(inbound.error());
  auto relay = runtime.relay->lock();
  if (!relay) return fail(relay.error());
  for (const auto& p : placements) {
    const bool known = find_computer_link(runtime.links, p.id) || (*inbound)->contains(p.id) ||
                       (*relay)->contains(p.id) || has_placement_id(*current, p.id);
    if (!known) return false;
  }
  return true;
}

}  // namespace korvanet::computers
