// Parsing of absolute web addresses by the rules of the WHATWG URL standard, as browsers apply
// them, without a base address. Only what the deck needs is kept: whether the text parses, and
// its scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanet::deck {

// The lower-cased scheme of `text` when it parses as an absolute URL; none when parsing fails.
std::optional<std::string> parse_url_scheme(std::string_view text);

}  // namespace korvanet::deck
