// The deck's files in the configuration directory: "deck-profiles.json" and the "deck-icons"
// folder. The load never writes; each save replaces the whole file atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "deck/model.hpp"
#include "imaging/image.hpp"

namespace korvanet::deck {

inline constexpr const char* kDeckFileName = "deck-profiles.json";
inline constexpr const char* kDeckIconsFolderName = "deck-icons";
inline constexpr std::uintmax_t kMaxIconFileBytes = 8 * 1024 * 1024;

// The live deck whenever no stored deck could be loaded.
StoredDeckConfig default_deck_config();

// The configuration directory joined with "deck-icons"; none without a configuration directory.
std::optional<std::filesystem::path> deck_icons_dir();
std::optional<std::filesystem::path> deck_icons_dir(const std::optional<std::filesystem::path>& config_dir);

// The stored deck when the file reads, decodes and passes validation; otherwise none, silently.
std::optional<StoredDeckConfig> load_stored_deck(const std::optional<std::filesystem::path>& config_dir);

struct DeckIcon {
  std::string asset_id;  // the file name
  std::vector<std::uint8_t> bytes;
};

// What decoding an icon may allocate, for the folder scan and for a new icon alike: a small file
// must not claim gigabytes of pixels, but a camera photo (48 megapixels) still decodes.
inline constexpr imaging::DecodeLimits kIconDecodeLimits{16384, 16384, 8192ull * 8192};

// The one PNG decoder of the deck's icons; the error is the decoder's text.
Result<imaging::Image> decode_icon_png(std::span<const std::uint8_t> bytes);

// The custom icons in `folder`, in listing order: regular files named "app-icon-*.png" of at most
// 8 MiB that decode as PNG. Anything else is skipped without a word; a missing folder gives none.
std::vector<DeckIcon> load_custom_deck_icons(const std::filesystem::path& folder);

// Writes the deck's stored form to "deck-profiles.json", creating the directory first.
// store_deck_text takes that form already made by write_deck_config_json.
Status store_deck_text(const std::optional<std::filesystem::path>& config_dir, const std::string& text);
Status save_deck_profiles(const std::optional<std::filesystem::path>& config_dir, const std::string& active_profile_id,
                          const std::vector<Profile>& profiles);

}  // namespace korvanet::deck
