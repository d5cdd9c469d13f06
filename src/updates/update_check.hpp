// The page's update check: the maker's release manifest fetched over HTTPS and checked against the
// installed version for this installation's channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "updates/release_manifest.hpp"

namespace korvanet::updates {

inline constexpr std::chrono::seconds kUpdateCheckLimit{6};
inline constexpr std::size_t kManifestByteLimit = 16'384;

// The program's own version, a semantic version set by the build.
std::string_view app_version();

// The manifest's address: KORVANET_UPDATE_MANIFEST_URL when set, else the maker's site followed
// by "/desktop-release.json".
std::string manifest_address();

// Each failure is one sentence for the page.
boost::asio::awaitable<Result<DesktopUpdateStatus>> check_for_update(std::string installed, UpdateChannel channel,
                                                                     std::string address);

}  // namespace korvanet::updates
