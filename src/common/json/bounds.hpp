// A bound on outside JSON text, checked before it is parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/json/reader.hpp"

namespace korvanet::strict_json {

// A text nested deeper than kMaxDepth (`syntax`, "recursion limit exceeded"), or with more than
// `max_values` values (`data`, "more than N values"; the root, then one for each "," and ":"
// outside strings), found by one scan that allocates nothing; none when neither holds. The events
// of outside text would otherwise cost memory in proportion to it.
std::optional<ReadError> exceeds_bounds(std::string_view text, std::size_t max_values);

}  // namespace korvanet::strict_json
