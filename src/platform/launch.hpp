// Opening files, addresses and programs the way the desktop shell does. Programs are started from an
// argument vector and never through a command interpreter.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"

namespace korvanet::platform {

// What the shell answered to an "open": whether it opened the target, and its own code (kept for
// the error text; a Windows shell answers above 32 when it opened it).
struct ShellOpenResult {
  bool opened = false;
  std::intptr_t code = 0;
};

// The shell's "open" of `target` (a document, shortcut, program or web address) with `parameters`
// as the opened program's command-line text, shown normally, not waited for.
ShellOpenResult shell_open_file(const std::string& target, const std::string& parameters);

// Starts `program` directly as a new process with `arguments` (each passed as one argument),
// inheriting the standard handles, without waiting for it. The error is the system's text.
std::expected<void, std::string> start_process(const std::string& program, std::span<const std::string> arguments);

// The full path of the program the system's search finds first for `name` (what "where.exe name"
// prints first); the error text when there is none or the search could not run.
Result<std::filesystem::path> locate_program(const std::string& name);

// Opens `target` with its associated program, waiting for the shell to hand it over, without any
// dialog of the shell's own. The error is the system's text.
std::expected<void, std::string> open_link(const std::string& target);

// Whether the process runs as a packaged application (installed through the Store, with package
// identity), as opposed to a plain install.
bool has_package_identity();

}  // namespace korvanet::platform
