#include "computers/link_store.hpp"

namespace korvanet::computers {

ComputerLinkSummary summarize_computer_link(const StoredComputerLink& link) {
  return {link.id, link.name, link.address, link.fingerprint};
}
nlohmann::ordered_json write_computer_link_summary(const ComputerLinkSummary&) {
  return nlohmann::ordered_json::object();
}
nlohmann::ordered_json write_computer_link_summaries(std::span<const ComputerLinkSummary>) {
  return nlohmann::ordered_json::array();
}
bool is_literal_ip_address(std::string_view) { return false; }
bool is_valid_computer_link(const StoredComputerLink&) { return false; }
bool are_valid_computer_links(std::span<const StoredComputerLink>) { return false; }
ComputerLinkStore load_computer_links() { return {}; }
ComputerLinkStore load_computer_links(const std::optional<std::filesystem::path>&) { return {}; }
Status save_computer_links(const std::optional<std::filesystem::path>&, std::span<const StoredComputerLink>) {
  return fail("not available");
}
Result<std::vector<ComputerLinkSummary>> list_computer_links(const ComputerLinkStore&) { return fail("not available"); }
Result<std::vector<ComputerLinkSummary>> snapshot_computer_links(const ComputerLinkStore&) {
  return fail("not available");
}
std::optional<StoredComputerLink> find_computer_link(const ComputerLinkStore&, std::string_view) {
  return std::nullopt;
}
Result<bool> layout_ids_are_linked(const ComputerLinkStore&, std::span<const ComputerPlacement>) { return false; }
Status clear_computer_links(const ComputerLinkStore&) { return fail("not available"); }
Status remove_computer_link(const ComputerLinkStore&, std::string_view) { return fail("not available"); }
Result<ComputerUpdateLock::Guard> lock_computer_update(ComputerUpdateLock& lock) { return lock.lock(); }
Result<ComputerControlSlot::Guard> lock_computer_control(const server::AppState& state) {
  return state.computer_control->lock();
}

}  // namespace korvanet::computers
