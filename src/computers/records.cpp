#include "computers/records.hpp"

namespace korvanet::computers {

namespace {
std::string not_yet() { return "not available"; }
}  // namespace

Result<DisplayMonitor> deserialize_display_monitor_value(const nlohmann::json&) { return fail(not_yet()); }
Result<DisplayTopology> deserialize_display_topology_value(const nlohmann::json&) { return fail(not_yet()); }
Result<ComputerPlacement> deserialize_computer_placement_value(const nlohmann::json&) { return fail(not_yet()); }
Result<ComputerLayout> deserialize_computer_layout_value(const nlohmann::json&) { return fail(not_yet()); }
Result<StoredComputerLink> deserialize_stored_computer_link_value(const nlohmann::json&) { return fail(not_yet()); }
Result<DisplayTopology> parse_display_topology_text(std::string_view) { return fail(not_yet()); }
Result<ComputerLayout> parse_computer_layout_text(std::string_view) { return fail(not_yet()); }
Result<std::vector<StoredComputerLink>> parse_computer_links_text(std::string_view) { return fail(not_yet()); }
std::optional<DisplayTopology> parse_optional_topology(const nlohmann::json*) { return std::nullopt; }
std::optional<ComputerLayout> parse_optional_layout(const nlohmann::json*) { return std::nullopt; }
nlohmann::json display_monitor_to_value(const DisplayMonitor&) { return nlohmann::json::object(); }
nlohmann::json display_topology_to_value(const DisplayTopology&) { return nlohmann::json::object(); }
nlohmann::json computer_placement_to_value(const ComputerPlacement&) { return nlohmann::json::object(); }
nlohmann::json computer_layout_to_value(const ComputerLayout&) { return nlohmann::json::object(); }
nlohmann::ordered_json write_computer_placement(const ComputerPlacement&) { return nlohmann::ordered_json::object(); }
nlohmann::ordered_json write_computer_placements(std::span<const ComputerPlacement>) {
  return nlohmann::ordered_json::array();
}
nlohmann::ordered_json write_stored_computer_link(const StoredComputerLink&) {
  return nlohmann::ordered_json::object();
}
Result<std::string> write_computer_layout_file(std::span<const ComputerPlacement>) { return fail(not_yet()); }
Result<std::string> write_computer_links_file(std::span<const StoredComputerLink>) { return fail(not_yet()); }
Result<std::string> compact_text(const nlohmann::ordered_json&) { return fail(not_yet()); }
bool is_valid_display_topology(const DisplayTopology&) { return false; }
bool display_topology_eq(const DisplayTopology& a, const DisplayTopology& b) { return a == b; }
ComputerPlacement clone_computer_placement(const ComputerPlacement& placement) { return placement; }
Result<ComputerLayout> computer_layout_from_json(const nlohmann::json&) { return fail(not_yet()); }

}  // namespace korvanet::computers
