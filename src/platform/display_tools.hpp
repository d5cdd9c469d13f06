// The programs the second screen runs to bring a virtual monitor up and to arrange the desktop:
// the task scheduler ("schtasks.exe"), "DisplaySwitch.exe" and the virtual display driver's
// controller program. Every program runs without a console window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvanet::platform {

struct ToolOutcome {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// A program started without waiting: standard input from the null device, its standard output and
// standard error into pipes. Destroying the handle closes them and leaves the program running.
class ToolChild {
 public:
  virtual ~ToolChild() = default;
  // Its exit code once it has ended; none while it runs. Never waits.
  virtual std::optional<std::uint32_t> try_wait() = 0;
  // What it wrote, read to the end (only once it has ended).
  virtual std::string read_standard_error() = 0;
  virtual std::string read_standard_output() = 0;
  // Ends it with `exit_code` and waits for it.
  virtual void terminate(std::uint32_t exit_code) = 0;
};

class DisplayTools {
 public:
  virtual ~DisplayTools() = default;
  // Runs `program` (a system program by file name, or a path) with `arguments` and waits for it;
  // the error is the system's text when it cannot be started.
  virtual Result<ToolOutcome> run_and_wait(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments) = 0;
  // Starts `program` with `arguments`; the error is the system's text.
  virtual Result<std::unique_ptr<ToolChild>> start(const std::filesystem::path& program,
                                                   const std::vector<std::string>& arguments) = 0;
};

// The process-wide tools of the desktop.
DisplayTools& display_tools();

}  // namespace korvanet::platform
