// Outside text as it may appear in a diagnostic line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanet {

// Longest line log_line writes, escapes included; the rest is cut with a note of its size. Lines
// often quote outside text: log_line writes every line as log_excerpt(line, kMaxLogLineBytes), so
// a quoted line feed cannot forge a line, nor a huge value flood the log.
inline constexpr std::size_t kMaxLogLineBytes = 2048;

// `text` with control characters, DEL, C1 controls and bytes that are not UTF-8 shown as
// escapes ("\n", "\t", "\r", "\xNN"), cut after `max_bytes` of output with
// "... (N more bytes)" added.
std::string log_excerpt(std::string_view text, std::size_t max_bytes);

}  // namespace korvanet
