#include "computers/layout_store.hpp"

namespace korvanet::computers {

ComputerLayoutStore load_computer_layout() { return {}; }
ComputerLayoutStore load_computer_layout(const std::optional<std::filesystem::path>&) { return {}; }
Result<Placements> snapshot_computer_layout(const ComputerLayoutStore&) { return fail("not available"); }
Result<Placements> get_computer_layout(const ComputerLayoutStore&) { return fail("not available"); }
Result<Placements> save_computer_layout_store(const ComputerLayoutStore&, std::span<const ComputerPlacement>) {
  return fail("not available");
}
Status clear_computer_layout(const ComputerLayoutStore&) { return fail("not available"); }
Status validate_computer_layout(std::span<const ComputerPlacement>) { return fail("not available"); }
Status place_new_computer(Placements&, const ComputerPlacement&) { return fail("not available"); }
Status remove_computer_from_layout(Placements&, std::string_view) { return fail("not available"); }
Result<Placements> localize_shared_layout(std::span<const ComputerPlacement>, std::string_view, std::string_view,
                                          std::string_view) {
  return fail("not available");
}

}  // namespace korvanet::computers
