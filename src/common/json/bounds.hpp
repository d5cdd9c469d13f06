// A bound on outside JSON text, checked before it is parsed.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include "common/json/reader.hpp"

namespace korvanet::strict_json {

// A text nested deeper than kMaxDepth (`syntax`, "recursion limit exceeded"), with more than
// `max_values` values (`data`, "more than N values"; the root, then one for each "," and ":"
// outside strings), or with more than `max_containers` arrays and objects (`data`, "more than N
// arrays and objects"), found by one scan that allocates nothing; none when none holds. The events
// of outside text would otherwise cost memory in proportion to it. The values leave out the first
// element of each array, so without a container bound 2 bytes of "[]" can cost a parsed container.
std::optional<ReadError> exceeds_bounds(std::string_view text, std::size_t max_values,
                                        std::size_t max_containers = std::numeric_limits<std::size_t>::max());

}  // namespace korvanet::strict_json
