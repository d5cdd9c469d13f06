// Opening files, addresses and programs the way the desktop shell does. Programs are started from an
// argument vector and never through a command interpreter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace korvanet::platform {

// The shell's "open" of `target` (a document, shortcut, program or web address) with `parameters`
// as the opened program's command-line text, shown normally, not waited for. Returns the shell's
// code: above 32 means it was opened.
std::intptr_t shell_open_file(const std::string& target, const std::string& parameters);

// Starts `program` directly as a new process with `arguments` (each passed as one argument),
// inheriting the standard handles, without waiting for it. The error is the system's text.
std::expected<void, std::string> start_process(const std::string& program, std::span<const std::string> arguments);

struct CapturedRun {
  int exit_code = 0;
  std::string standard_output;
};
// Runs the system's program locator ("where.exe") with `name` as its one argument and captures its
// output; none when it could not be started.
std::optional<CapturedRun> run_program_locator(const std::string& name);

// Opens `target` with its associated program, waiting for the shell to hand it over, without any
// dialog of the shell's own. The error is the system's text.
std::expected<void, std::string> open_link(const std::string& target);

}  // namespace korvanet::platform
