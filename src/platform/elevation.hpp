// Administrator rights and the elevated start of a program through the system's approval prompt.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/device_install.hpp"

namespace korvanet::platform {

// Whether this process runs with administrator rights.
bool is_user_an_admin();

// Ends this process with a 32-bit exit code, seen whole by a program that started it elevated.
[[noreturn]] void exit_process(std::uint32_t code);

// A program started elevated; destroying the handle leaves the program running.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  // Its exit code once it has ended within `limit`, none while it still runs, or the wait's error.
  virtual WinResult<std::optional<std::uint32_t>> wait(std::chrono::milliseconds limit) = 0;
};

// Starts `program` elevated with `argument` as its only parameter, hidden, through the shell's
// "runas" verb; cancelled (1223) when the user declines the prompt, or the launch's error.
WinResult<std::unique_ptr<ElevatedProcess>> start_elevated(const std::filesystem::path& program,
                                                           const std::string& argument);

}  // namespace korvanet::platform
