// The maker's release manifest and the version comparison behind the page's update notice. The
// manifest is read strictly: every key required, no other key, none given twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::updates {

enum class UpdateChannel { macos, linux, windowsStandalone, windowsStandaloneX86, windowsStore };

std::string_view channel_name(UpdateChannel channel);

// "windowsStore" for a packaged installation, "windowsStandalone" for any other.
UpdateChannel package_install_kind();

struct ReleaseChannel {
  std::string latest_version;
  std::string minimum_supported_version;
};

struct DesktopUpdateStatus {
  std::string current_version;
  std::string latest_version;
  std::string minimum_supported_version;
  UpdateChannel channel = UpdateChannel::windowsStandalone;
  bool update_available = false;
  bool update_required = false;
  std::string published_at;
};

// Keys in the order the page reads them.
nlohmann::ordered_json to_json(const DesktopUpdateStatus& status);

// A Semantic Versioning 2.0.0 version, parsed strictly (no prefix, no white space).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: none
  std::vector<std::string> build;        // dot-separated identifiers; empty: none
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence of SemVer 2.0.0, then build metadata as the last tie-break (none below any).
// Negative, zero or positive as `a` ranks below, with or above `b`.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

Result<DesktopUpdateStatus> compare_release_versions(std::string_view installed, UpdateChannel channel,
                                                     std::string_view published_at, const ReleaseChannel& release);

// Validates the manifest bytes and answers the status of `channel` for the installed version.
Result<DesktopUpdateStatus> check_update_manifest(std::string_view installed, UpdateChannel channel,
                                                  std::string_view bytes);

}  // namespace korvanet::updates
