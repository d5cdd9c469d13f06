#include "computers/stores/link_store.hpp"

#include <boost/asio/ip/address.hpp>

#include "computers/stores/store_files.hpp"
#include "platform/config_dir.hpp"

namespace korvanet::computers {

namespace {

// The parser's "last read" quotes the bytes where it stopped, which in this file may be a token.
std::string without_quoted_input(std::string text) {
  if (const auto at = text.find("; last read: "); at != std::string::npos) text.erase(at);
  return text;
}

}  // namespace

ComputerLinkSummary summarize_computer_link(const StoredComputerLink& link) {
  return {link.id, link.name, link.address, link.fingerprint};
}

nlohmann::ordered_json write_computer_link_summaries(std::span<const ComputerLinkSummary> summaries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& summary : summaries) out.push_back(to_json_value(summary));
  return out;
}

bool is_literal_ip_address(std::string_view address) {
  // A zone ("fe80::1%eth0") names an interface of this machine only; brackets and ports are not
  // part of an address.
  if (address.empty() || address.find_first_of("%[]/ ") != std::string_view::npos) return false;
  boost::system::error_code ec;
  const std::string text(address);
  if (address.find(':') == std::string_view::npos) {
    boost::asio::ip::make_address_v4(text, ec);
  } else {
    boost::asio::ip::make_address_v6(text, ec);
  }
  return !ec;
}

bool is_valid_computer_link(const StoredComputerLink& link) {
  return !link.id.empty() && link.token.size() >= kMinComputerTokenBytes &&
         link.fingerprint.size() == kComputerFingerprintBytes && is_literal_ip_address(link.address);
}

bool are_valid_computer_links(std::span<const StoredComputerLink> links) {
  if (links.size() > kMaxComputerLinks) return false;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!is_valid_computer_link(links[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (links[j].id == links[i].id) return false;
    }
  }
  return true;
}

ComputerLinkStore load_computer_links() { return load_computer_links(platform::config_dir()); }

ComputerLinkStore load_computer_links(const std::optional<std::filesystem::path>& config_dir) {
  ComputerLinkStore store;
  const auto hold = [&](std::string error) { *store.load_error->lock_or_fatal() = std::move(error); };
  if (!config_dir) {
    hold(kConfigDirUnavailable);
    return store;
  }
  store.path = *config_dir / kComputerLinksFile;
  auto text = read_store_file(*store.path);
  if (!text) {
    hold(kLinksUnreadablePrefix + text.error());
    return store;
  }
  if (!*text) return store;
  auto links = parse_computer_links_text(**text);
  if (!links) {
    hold(kLinksUnreadablePrefix + without_quoted_input(std::move(links.error())));
    return store;
  }
  if (!are_valid_computer_links(*links)) {
    hold(kInvalidLinkRecords);
    return store;
  }
  *store.links->lock_or_fatal() = std::move(*links);
  return store;
}

Status save_computer_links(const std::optional<std::filesystem::path>& path,
                           std::span<const StoredComputerLink> links) {
  if (!path) return fail(kConfigDirUnavailableSave);
  if (!path->has_parent_path()) return fail("invalid computer links path");
  auto text = write_computer_links_file(links);
  if (!text) return fail(std::move(text.error()));
  // The file holds the tokens: owner-only.
  return write_store_file(path, "invalid computer links path", "computer links", *text, platform::FileAccess::secret);
}

Result<std::vector<ComputerLinkSummary>> list_computer_links(const ComputerLinkStore& store) {
  if (auto held = without_load_error(*store.load_error); !held) return fail(std::move(held.error()));
  return snapshot_computer_links(store);
}

Result<std::vector<ComputerLinkSummary>> snapshot_computer_links(const ComputerLinkStore& store) {
  auto links = store.links->lock();
  if (!links) return fail(std::move(links.error()));
  std::vector<ComputerLinkSummary> out;
  out.reserve((*links)->size());
  for (const auto& link : **links) out.push_back(summarize_computer_link(link));
  return out;
}

std::optional<StoredComputerLink> find_computer_link(const ComputerLinkStore& store, std::string_view id) {
  auto links = store.links->lock();
  if (!links) return std::nullopt;
  for (const auto& link : **links) {
    if (link.id == id) return link;
  }
  return std::nullopt;
}

Result<bool> layout_ids_are_linked(const ComputerLinkStore& store, std::span<const ComputerPlacement> placements) {
  auto links = store.links->lock();
  if (!links) return fail(std::move(links.error()));
  for (const auto& placement : placements) {
    bool linked = false;
    for (const auto& link : **links) linked = linked || link.id == placement.id;
    if (!linked) return false;
  }
  return true;
}

Status clear_computer_links(const ComputerLinkStore& store) {
  auto error = store.load_error->lock();
  if (!error) return fail(std::move(error.error()));
  auto links = store.links->lock();
  if (!links) return fail(std::move(links.error()));
  // The reason is not the load error: a parser's text may quote what the file holds.
  if (**error) {
    if (auto kept = keep_unreadable_store_file(store.path, "not a valid computer link list"); !kept) return kept;
  }
  if (auto saved = save_computer_links(store.path, {}); !saved) return saved;
  (*links)->clear();
  (*error)->reset();
  return {};
}

Status remove_computer_link(const ComputerLinkStore& store, std::string_view id) {
  if (auto held = without_load_error(*store.load_error); !held) return fail(std::move(held.error()));
  auto links = store.links->lock();
  if (!links) return fail(std::move(links.error()));
  ComputerLinks rest;
  for (const auto& link : **links) {
    if (link.id != id) rest.push_back(link);
  }
  if (rest.size() == (*links)->size()) return fail(kLinkedComputerNotFound);
  if (auto saved = save_computer_links(store.path, rest); !saved) return saved;
  **links = std::move(rest);
  return {};
}

Result<ComputerUpdateLock::Guard> lock_computer_update(ComputerUpdateLock& lock) { return lock.lock(); }

Result<ComputerControlSlot::Guard> lock_computer_control(const server::AppState& state) {
  return state.computer_control->lock();
}

}  // namespace korvanet::computers
