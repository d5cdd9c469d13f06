// A child program run to its end with its output captured, within a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace korvanet::platform {

struct ChildRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Added to (or replacing in) the program's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds time_limit{5000};
  // Output beyond this many bytes per stream is read and discarded.
  std::size_t output_limit = 64 * 1024;
};

struct ChildOutcome {
  bool timed_out = false;  // killed at its limit, with everything it started
  int exit_code = -1;      // -1 when it did not exit normally
  std::string standard_output;
  std::string standard_error;
};

// Starts the program without a console window and waits for it; the error when it cannot start.
Result<ChildOutcome> run_child(const ChildRun& run);

}  // namespace korvanet::platform
