// Custom deck icons: any PNG picture fitted on a transparent 512 x 512 square, stored in the
// "deck-icons" folder and in the asset store under its asset id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "hub/companion_state.hpp"

namespace korvanet::deck {

inline constexpr std::size_t kMaxIconInputBytes = 8 * 1024 * 1024;
inline constexpr std::uint32_t kMaxIconSourceSide = 4096;
inline constexpr std::uint32_t kDeckIconSize = 512;

// Whether a requested id may name the icon: "app-icon-*.png", only a plain file name.
bool is_acceptable_icon_id(std::string_view id);

// "app-icon-" + the first 24 hexadecimal digits of the PNG's SHA-256 + ".png".
std::string content_icon_id(std::span<const std::uint8_t> png);

// The fitted picture as PNG bytes (decoded, resized, centred on the transparent square).
Result<std::vector<std::uint8_t>> render_deck_icon(std::span<const std::uint8_t> bytes);

// Renders, names (the requested id when acceptable, else by content), writes the file, then stores
// the asset; returns the asset id.
Result<std::string> store_custom_deck_icon(const server::AppState& app, std::span<const std::uint8_t> bytes,
                                           const std::optional<std::string>& requested_id);
// An application's icon, always named by its content.
Result<std::string> store_application_icon(const server::AppState& app, std::span<const std::uint8_t> bytes);

// Lets the asset route read an icon file the asset store does not hold yet from the "deck-icons"
// folder; only acceptable ids are read. Provides a `server::AssetFallback`.
Status install_deck_icon_assets(const server::AppState& app);

}  // namespace korvanet::deck
