// What a shell command writes to its standard output (empty when it cannot start).
#pragma once

#include <cstdio>
#include <string>

namespace korvanet::testing {

inline std::string command_output(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

}  // namespace korvanet::testing
