// Diagnostics: single lines on standard error, and the fatal stop (exit code 101).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace korvanet {

// Writes `line` and a line feed to standard error in one write, so lines of threads never interleave.
void log_line(std::string_view line);

// Ends the process with exit code 101 after one message on standard error. The line is the user's
// to read, so it names no source file: each message says on its own what stopped the program.
[[noreturn]] void fatal(std::string_view message);

// The text of a caught exception: its what(), or "unknown exception" for one that is no std::exception.
std::string exception_text(const std::exception_ptr& error);

// Makes an uncaught exception ("uncaught exception: {text}") and a failed allocation ("memory
// allocation failed") fatal errors instead of an abort. Installed first thing by the process entry.
void install_fatal_handlers();

}  // namespace korvanet
