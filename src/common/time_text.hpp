// The one text form of a point in time: UTC "YYYY-MM-DDTHH:MM:SS.mmmZ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanet {

// Milliseconds since 1970-01-01T00:00:00Z on the system clock, sub-millisecond part truncated;
// a clock before 1970 reads 0.
std::int64_t system_now_millis();

// Formats milliseconds since 1970 (proleptic Gregorian, no leap seconds); negatives count as 0.
std::string format_utc_millis(std::int64_t millis);

// Parses an RFC 3339 date-time ("Z" or a numeric offset, any fraction) to milliseconds since 1970
// (fraction truncated); none for a text that does not parse.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace korvanet

namespace korvanet {

// The timestamp text of now plus `seconds` (0 for "now", 300 for a PIN window's expiry).
std::string utc_timestamp_after(std::uint64_t seconds);

}  // namespace korvanet
