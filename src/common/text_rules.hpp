// Unicode white space in UTF-8 text, for the checks of names and labels from outside.
#pragma once

#include <string_view>

namespace korvanet {

// Without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }
// Whether any character has the White_Space property; ill-formed bytes count as none.
bool contains_white_space(std::string_view text);

}  // namespace korvanet
