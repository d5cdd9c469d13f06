// Diagnostics: single lines on standard error, and the fatal stop (exit code 101).
#pragma once

#include <source_location>
#include <string_view>

namespace korvanet {

// Writes `line` and a line feed to standard error in one write, so lines of threads never interleave.
void log_line(std::string_view line);

// Ends the process with exit code 101 after one message on standard error: the text, where, and why.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace korvanet
