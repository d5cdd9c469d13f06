// The arrangement of the linked computers around this one, in memory and in "computer-layout.json";
// its rules, the automatic placement of a new computer, the rebuild after a removal and the
// conversion of a layout received from another computer into this one's frame.
//
// Units: this computer is always (0, 0, 1, 1) with the reserved id "local" and is never stored.
// Locks: "computer store error" before "computer layout" (separate from the link store's). The
// file functions block: call them from a command thread or the blocking pool, never an I/O thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "computers/stores/records.hpp"
#include "storage/store_writer.hpp"

namespace korvanet::computers {

inline constexpr const char* kComputerLayoutFile = "computer-layout.json";
inline constexpr const char* kLocalComputerId = "local";
inline constexpr std::size_t kMaxLayoutPlacements = 5;
inline constexpr std::size_t kMaxPlacementIdBytes = 128;
inline constexpr std::size_t kMaxPlacementNameBytes = 120;
inline constexpr double kMaxPlacementOffset = 32;
inline constexpr double kMinPlacementSize = 0.05;
inline constexpr double kMaxPlacementSize = 16;
inline constexpr double kOverlapInset = 0.035;
inline constexpr double kEdgeTouchTolerance = 0.035;
inline constexpr double kMinSharedEdge = 0.12;

inline constexpr const char* kLayoutUnreadablePrefix = "Saved computer layout cannot be read: ";

using Placements = std::vector<ComputerPlacement>;

// Copies share the list and the error.
struct ComputerLayoutStore {
  std::optional<std::filesystem::path> path;  // none without a configuration directory
  std::shared_ptr<Guarded<Placements>> layout = std::make_shared<Guarded<Placements>>("computer layout");
  std::shared_ptr<Guarded<std::optional<std::string>>> load_error =
      std::make_shared<Guarded<std::optional<std::string>>>("computer store error");
  // Moves on (under "computer layout") with every change of the list, so a save drafted from an
  // older list drafts again.
  std::shared_ptr<std::atomic<std::uint64_t>> version = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Every save of the file goes through it, one at a time: "computer layout store" lock, taken
  // before "computer update". Its stand-in replaces the disk write (tests).
  std::shared_ptr<server::StoreWriter> writer = std::make_shared<server::StoreWriter>("computer layout store");
};

// Loads "computer-layout.json" of the configuration directory (platform::config_dir()); never
// fails, a problem becomes the held load error.
ComputerLayoutStore load_computer_layout();
ComputerLayoutStore load_computer_layout(const std::optional<std::filesystem::path>& config_dir);

// The placements whatever the load error.
Result<Placements> snapshot_computer_layout(const ComputerLayoutStore& store);
// The placements, or the held load error.
Result<Placements> get_computer_layout(const ComputerLayoutStore& store);
// Validates, writes the file, then takes a copy into memory; the placements back. The caller holds
// no "computer update" (a change from a linked computer goes through change_computer_layout).
Result<Placements> save_computer_layout_store(const ComputerLayoutStore& store,
                                              std::span<const ComputerPlacement> placements);

// What a change from a linked computer makes of the current placements (or of the held load
// error, `get_computer_layout`'s answer, which it refuses with where it sees fit): the next ones,
// or none to leave the layout as it is. It runs under "computer update" and may run more than once.
using LayoutChange = std::function<Result<std::optional<Placements>>(const Result<Placements>& current)>;
// A read-modify-write under `update` ("computer update", not held by the caller) with the file
// written while it is released: `change` drafts under it, the file is written without it, and the
// list is replaced under it once the layout has not moved meanwhile, else `change` drafts again.
// The stored placements, or none when `change` left them. Blocks: call it from the blocking pool.
Result<std::optional<Placements>> change_computer_layout(const ComputerLayoutStore& store,
                                                         Guarded<std::monostate>& update, const LayoutChange& change);
// Writes an empty layout and drops the load error; a file that could not be read is kept aside first.
Status clear_computer_layout(const ComputerLayoutStore& store);

// The rules in order: count, then each placement's id, name and bounds, then overlap, then that
// every computer touches this one or another placed one. The first failure's text.
Status validate_computer_layout(std::span<const ComputerPlacement> placements);
// Appends `placement` at the first spot that validates: right, left, above, below of this computer,
// then of each placement in order. The list is unchanged on failure.
Status place_new_computer(Placements& placements, const ComputerPlacement& placement);
// Removes every placement with `id`; when the rest no longer holds together, re-adds them in order,
// moving those that lost their neighbour.
Status remove_computer_from_layout(Placements& placements, std::string_view id);
// A layout in the sender's frame (the sender at (0, 0, 1, 1), this computer listed as `own_id`)
// converted into this computer's frame, with the sender as the first placement.
Result<Placements> localize_shared_layout(std::span<const ComputerPlacement> received, std::string_view sender_id,
                                          std::string_view sender_name, std::string_view own_id);

}  // namespace korvanet::computers
