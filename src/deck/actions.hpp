// The deck action vocabulary: sixteen "type" values, the members each reads, and the check every
// action passes before it is stored or run.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace korvanet::deck {

inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::size_t kMaxAppPathBytes = 2048;
inline constexpr std::size_t kMaxAppArguments = 32;
inline constexpr std::size_t kMaxAppArgumentBytes = 1024;
inline constexpr std::size_t kMaxTargetBytes = 256;

// The whole check of one action; the first failing rule gives the text.
Status validate_deck_action(const nlohmann::json& action);

// Succeeds when `member` is a string whose trimmed text is 1 to 256 bytes; otherwise fails with
// `label` + " action has no valid target".
Status required_action_target(const nlohmann::json& action, std::string_view member, std::string_view label);

// Trimmed, one outer pair of matching quotes removed, trimmed again; empty when it holds a NUL.
std::string normalize_app_path(std::string_view text);

// The action's "type" when it is a string.
const std::string* action_type(const nlohmann::json& action);

}  // namespace korvanet::deck
