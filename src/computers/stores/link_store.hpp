// The saved links to other desktops, in memory and in "computer-links.json" (owner-only: it holds
// the tokens). A file that cannot be read leaves the store empty with its error held: listing,
// removing and pairing answer that text, so a damaged file is never replaced by a shorter list;
// only clearing writes a fresh file, and it keeps the damaged one aside first.
//
// Locks: "computer store error" before "computer links". The file functions block: call them from
// a command thread or the blocking pool, never an I/O thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "computers/stores/records.hpp"
#include "discovery/computer_link_summary.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::computers {

inline constexpr const char* kComputerLinksFile = "computer-links.json";
inline constexpr std::size_t kMaxComputerLinks = 5;
inline constexpr std::size_t kMinComputerTokenBytes = 32;
inline constexpr std::size_t kComputerFingerprintBytes = 64;

inline constexpr const char* kConfigDirUnavailable = "Configuration directory unavailable";  // the load's
inline constexpr const char* kConfigDirUnavailableSave = "configuration directory unavailable";
inline constexpr const char* kInvalidLinkRecords = "Saved computer links contain invalid records";
inline constexpr const char* kLinksUnreadablePrefix = "Saved computer links cannot be read: ";
inline constexpr const char* kLinkedComputerNotFound = "Linked computer not found";

// A saved link without its token: what leaves the process.
using server::ComputerLinkSummary;

ComputerLinkSummary summarize_computer_link(const StoredComputerLink& link);
nlohmann::ordered_json write_computer_link_summaries(std::span<const ComputerLinkSummary> summaries);

using ComputerLinks = std::vector<StoredComputerLink>;

// Copies share the list and the error.
struct ComputerLinkStore {
  std::optional<std::filesystem::path> path;  // none without a configuration directory
  std::shared_ptr<Guarded<ComputerLinks>> links = std::make_shared<Guarded<ComputerLinks>>("computer links");
  std::shared_ptr<Guarded<std::optional<std::string>>> load_error =
      std::make_shared<Guarded<std::optional<std::string>>>("computer store error");
};

// A complete literal IPv4 (dotted decimal) or IPv6 address: no port, brackets or zone.
bool is_literal_ip_address(std::string_view address);
// The rules every saved link meets: id not empty, token of 32 bytes or more, fingerprint of exactly
// 64 bytes, a literal address. Uniqueness and the count are the list's.
bool is_valid_computer_link(const StoredComputerLink& link);
// At most 5 links, each valid, ids unique.
bool are_valid_computer_links(std::span<const StoredComputerLink> links);

// Loads "computer-links.json" of the configuration directory (platform::config_dir()); never fails,
// a problem becomes the held load error.
ComputerLinkStore load_computer_links();
ComputerLinkStore load_computer_links(const std::optional<std::filesystem::path>& config_dir);

// Writes the whole list (mode 0600), creating the directory; memory is the caller's. Callers hold
// "computer links" across it, so two writers never interleave.
Status save_computer_links(const std::optional<std::filesystem::path>& path, std::span<const StoredComputerLink> links);

// The summaries, or the held load error.
Result<std::vector<ComputerLinkSummary>> list_computer_links(const ComputerLinkStore& store);
// The summaries whatever the load error.
Result<std::vector<ComputerLinkSummary>> snapshot_computer_links(const ComputerLinkStore& store);
// A full copy (token included) of the link with that id; none also when the lock is poisoned.
std::optional<StoredComputerLink> find_computer_link(const ComputerLinkStore& store, std::string_view id);
// Every placement's id is a saved link's (true for none).
Result<bool> layout_ids_are_linked(const ComputerLinkStore& store, std::span<const ComputerPlacement> placements);
// Writes an empty list and drops the load error; a file that could not be read is kept aside first.
Status clear_computer_links(const ComputerLinkStore& store);
// "Linked computer not found" when no link has the id; the held load error first.
Status remove_computer_link(const ComputerLinkStore& store, std::string_view id);

// The runtime's "computer update" lock: it guards no data, it serialises the changes that come from
// linked computers.
using ComputerUpdateLock = Guarded<std::monostate>;
inline std::shared_ptr<ComputerUpdateLock> make_computer_update_lock() {
  return std::make_shared<ComputerUpdateLock>("computer update");
}
Result<ComputerUpdateLock::Guard> lock_computer_update(ComputerUpdateLock& lock);

// The companion server's "computer control" slot (the installed runtime, empty until installed).
using ComputerControlSlot = Guarded<std::shared_ptr<server::ComputerLinkRuntime>>;
Result<ComputerControlSlot::Guard> lock_computer_control(const server::AppState& state);

}  // namespace korvanet::computers
