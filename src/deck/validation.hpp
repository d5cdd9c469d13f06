// The check a deck passes before it becomes live: counts, lengths, unique ids, colours, icon ids,
// every action, and switch targets that exist. The first failing rule gives the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "deck/model.hpp"

namespace korvanet::deck {

inline constexpr std::size_t kMaxProfiles = 32;
inline constexpr std::size_t kMaxPagesPerProfile = 32;
inline constexpr std::size_t kMinColumns = 2;
inline constexpr std::size_t kMaxColumns = 8;
inline constexpr std::size_t kMaxButtonsPerPage = 128;
inline constexpr std::size_t kMaxLabelBytes = 64;
inline constexpr std::size_t kMaxActionsPerButton = 16;

Status validate_deck_config(const std::vector<Profile>& profiles, const std::string& active_profile_id);

// A built-in, custom, photo or stored-image icon id.
bool is_valid_icon_asset_id(std::string_view id);

}  // namespace korvanet::deck
